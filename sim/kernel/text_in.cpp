/*
 * Reads whole input files up to a size bound, splits lines into words and words byte counts for
 * messages. A refused file gives its reason as text without the path, and no partly read content
 * is returned. The descriptor is closed on every way out.
 */
#include "kernel/text_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_error() { return std::strerror(errno); }

}  // namespace

// Appends to words without clearing it; the entries are views into line and last only as long as
// its text. A blank line adds nothing.
void split_words(std::string_view line, std::vector<std::string_view>& words) {
  constexpr std::string_view kBlank = " \t\r\v\f";
  for (std::size_t at = 0;;) {
    at = line.find_first_not_of(kBlank, at);
    if (at == std::string_view::npos) return;
    const std::size_t end = std::min(line.find_first_of(kBlank, at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
}

// A larger unit is used only where it divides evenly: 2048 gives "2 KiB", 1536 stays "1536 bytes".
std::string format_bytes(std::size_t n) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  if (n >= kKiB && n % kKiB == 0) return std::to_string(n / kKiB) + " KiB";
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::optional<std::string> read_input_file(const std::string& path, const InputKind& kind, std::string* error) {
  const auto refuse = [&](std::string why) -> std::optional<std::string> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const auto too_large = [&] {
    return refuse("is larger than " + format_bytes(kind.max_bytes) + ", the most a " + std::string(kind.name) +
                  " may hold");
  };
  // Non-blocking only for the open: a FIFO nobody writes to would hold it for good.
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return refuse("cannot open the file (" + system_error() + ")");
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return refuse("cannot read the file (" + system_error() + ")");
  if (S_ISDIR(st.st_mode)) return refuse("is a directory, not a " + std::string(kind.name));
  const bool regular = S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) > kind.max_bytes) return too_large();
  // Back to blocking, so that a read from a pipe whose writer is idle waits instead of failing
  // with EAGAIN.
  if (const int flags = ::fcntl(file.fd, F_GETFL); flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string text;
  if (regular) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    // A signal that arrives before any data is no error; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse("cannot read the file (" + system_error() + ")");
    if (n == 0) return text;
    // Devices and pipes have no size to check first: they are read up to the bound.
    if (text.size() + static_cast<std::size_t>(n) > kind.max_bytes) return too_large();
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace sim
