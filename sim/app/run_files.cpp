/*
 * Collects the paths a run reads and writes, then checks them in two stages: overlap compares what
 * the files are without opening them, and probe opens the outputs and empties the regular ones.
 * The order matters, because probing an output that is also an input would destroy that input, so
 * overlap has to return "" first. Both stop at the first problem.
 */
#include "run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <variant>

namespace boardsim {
namespace {

namespace fs = std::filesystem;

// What a file is, for comparing: an existing regular file by device and inode, a path that
// does not exist yet by its normal absolute form; nothing for devices, pipes and the like.
using Identity = std::variant<std::pair<dev_t, ino_t>, std::string>;

std::optional<Identity> identity_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return Identity(std::make_pair(st.st_dev, st.st_ino));
}

// weakly_canonical resolves links in the part of the path that exists and normalizes the rest, so
// a.json and ./a.json, neither there yet, give the same string. A string never equals a device and
// inode pair.
std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return identity_of(st);
  std::error_code ec;
  const fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return Identity(fs::absolute(path).lexically_normal().string());
  return Identity(full.lexically_normal().string());
}

std::string named(const std::string& what, const std::string& path) {
  return path.empty() ? what : what + " (" + path + ")";
}

std::string reason() { return std::strerror(errno); }

}  // namespace

void RunFiles::input(std::string what, std::string path) {
  if (!path.empty()) inputs_.push_back({std::move(what), std::move(path)});
}

void RunFiles::output(std::string what, std::string path) {
  if (!path.empty()) outputs_.push_back({std::move(what), std::move(path)});
}

// Added directly, since output() would drop the empty path.
void RunFiles::standard_streams() {
  outputs_.push_back({"standard output", "", true, STDOUT_FILENO});
  outputs_.push_back({"standard error", "", true, STDERR_FILENO});
}

std::string RunFiles::overlap() const {
  const auto id = [](const File& f) -> std::optional<Identity> {
    if (!f.standard) return identity_of(f.path);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::nullopt;
    return identity_of(st);
  };
  std::vector<std::optional<Identity>> out;
  for (const auto& o : outputs_) out.push_back(id(o));
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (!out[i]) continue;
    // out[i] holds a value here, so an input without an identity, such as a device, cannot match
    // it.
    for (const auto& in : inputs_)
      if (identity_of(in.path) == out[i])
        return named(outputs_[i].what, outputs_[i].path) + " is " + named(in.what, in.path) +
               ": an output must not overwrite an input";
    // Looking back only at earlier outputs meets each pair once and names the earlier one first.
    for (std::size_t j = 0; j < i; ++j)
      if (out[j] == out[i] && !(outputs_[i].standard && outputs_[j].standard))
        return named(outputs_[j].what, outputs_[j].path) + " and " + named(outputs_[i].what, outputs_[i].path) +
               " are one file: two outputs would write over each other";
  }
  return "";
}

std::string RunFiles::probe() const {
  for (const auto& o : outputs_) {
    if (o.standard) continue;
    const std::string where = o.what + ": cannot write " + o.path + ": ";
    struct stat st {};
    const bool exists = ::stat(o.path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return where + "it is a directory";
    // A pipe or socket is left alone: opening one can block, or take the place of its reader.
    if (exists && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) continue;
    // A missing file counts as regular and is created by the open. A device is opened without
    // O_CREAT or O_TRUNC and gets no test byte.
    const bool regular = !exists || S_ISREG(st.st_mode);
    const int fd = ::open(o.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (regular ? O_CREAT | O_TRUNC : 0), 0666);
    if (fd < 0) return where + reason();
    std::string error;
    // The message is built before close, which could change the errno that reason() reads.
    if (regular && (::write(fd, "\n", 1) != 1 || ::ftruncate(fd, 0) != 0)) error = where + reason();
    ::close(fd);
    if (!error.empty()) return error;
  }
  return "";
}

}  // namespace boardsim
