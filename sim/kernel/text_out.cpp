/*
 * Escapes text for JSON, XML and the terminal, and writes files so that a failure can be reported
 * with its system reason. The three escapers share for_each_char(), which hands them one decoded
 * character or one invalid byte at a time, so they differ only in what they do with each. On the
 * writing side, errno is zeroed before the operation and picked up right after a failure, so a
 * stale value is not reported.
 */
#include "kernel/text_out.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kernel/diagnostics.h"

namespace sim {

namespace {

// The code point of the UTF-8 sequence at `s[i]`, `i` moved past it; nullopt, with `i` moved one
// byte on, for a byte that starts no valid sequence (overlong forms and surrogates included).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length = 0;
  char32_t cp = 0, lowest = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only values past U+10FFFF,
  // so they leave length at 0. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, lowest = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, lowest = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, lowest = 0x10000;
  }
  if (length == 0 || i + length > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The first byte does not rule out everything: E0 80 80 has the right shape but gives 0, below
  // lowest.
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += length;
  return cp;
}

// Calls `f(code_point, bytes)` for each UTF-8 sequence of `s`, and `f(nullopt, byte)` for each
// byte that starts none.
template <class PerChar>
void for_each_char(std::string_view s, PerChar&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const auto cp = next_code_point(s, i);
    f(cp, s.substr(at, i - at));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for_each_char(s, [&](std::optional<char32_t> cp, std::string_view bytes) {
    if (!cp) {
      out += "\\ufffd";
    } else if (*cp == '"' || *cp == '\\') {
      out += '\\';
      out += bytes;
    } else if (*cp < 0x20) {
      out += strprintf("\\u%04x", static_cast<unsigned>(*cp));
    } else {
      out += bytes;
    }
  });
  return out + "\"";
}

std::string xml_text(std::string_view s) {
  std::string out;
  for_each_char(s, [&](std::optional<char32_t> cp, std::string_view bytes) {
    if (!cp) {
      out += kReplacement;
      return;
    }
    switch (*cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 carries tab, line feed and the rest from U+0020, less U+FFFE and U+FFFF.
        if ((*cp < 0x20 && *cp != '\t' && *cp != '\n') || *cp == 0xFFFE || *cp == 0xFFFF)
          out += '?';
        else
          out += bytes;
    }
  });
  return out;
}

// Keeps control characters from steering the terminal: ESC comes out as \x1b. Tabs pass unchanged,
// and so does a backslash, so the result is for reading and cannot be decoded back without doubt.
std::string terminal_text(std::string_view s) {
  std::string out;
  for_each_char(s, [&](std::optional<char32_t> cp, std::string_view bytes) {
    if (!cp) {
      out += strprintf("\\x%02x", static_cast<unsigned char>(bytes[0]));
    } else if (*cp == '\n') {
      out += "\\n";
    } else if (*cp == '\r') {
      out += "\\r";
    } else if ((*cp < 0x20 && *cp != '\t') || *cp == 0x7F) {
      out += strprintf("\\x%02x", static_cast<unsigned>(*cp));
    } else if (*cp >= 0x80 && *cp < 0xA0) {
      out += strprintf("\\u%04x", static_cast<unsigned>(*cp));  // C1 controls: CSI is 0x9B
    } else {
      out += bytes;
    }
  });
  return out;
}

bool write_text_file(const std::string& path, const std::string& text, std::string* error) {
  return write_bytes_file(path, text.data(), text.size(), error);
}

bool write_bytes_file(const std::string& path, const void* data, std::size_t size, std::string* error) {
  // stdio rather than a stream: a failed write leaves its reason in errno.
  errno = 0;
  FILE* f = std::fopen(path.c_str(), "wb");
  // The flush is part of the test because a small fwrite() may only fill the buffer; a full disk
  // shows when the buffer is written out.
  bool ok = f && std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
  int why = ok ? 0 : errno;
  // The file is closed even after a failure, but the error of the close counts only if all went
  // well before, so the first reason is kept.
  if (f && std::fclose(f) != 0 && ok) {
    ok = false;
    why = errno;
  }
  if (!ok && error) *error = "cannot write " + path + (why ? std::string(": ") + std::strerror(why) : std::string());
  return ok;
}

void OutFile::open(const std::string& path, std::ios::openmode mode) {
  errno = 0;
  if (buf_.open(path, mode | std::ios::out)) {
    clear();
  } else {
    buf_.note(true);
    setstate(std::ios::failbit);
  }
}

void OutFile::close() {
  errno = 0;
  if (!buf_.close()) {
    buf_.note(true);
    setstate(std::ios::failbit);
  }
}

std::string OutFile::reason() const {
  return buf_.failure ? std::string(": ") + std::strerror(buf_.failure) : std::string();
}

void OutFile::Buffer::note(bool failed) {
  // The first reason stays. An errno of 0 leaves failure unset, so a later failure can still fill
  // it.
  if (failed && !failure) failure = errno;
}

// The three overrides work alike: clear errno, call std::filebuf, then record errno if the call
// fell short. They catch errors in the middle of stream output, when the buffer is written to the
// file.
OutFile::Buffer::int_type OutFile::Buffer::overflow(int_type c) {
  errno = 0;
  const int_type r = std::filebuf::overflow(c);
  note(traits_type::eq_int_type(r, traits_type::eof()));
  return r;
}

std::streamsize OutFile::Buffer::xsputn(const char* s, std::streamsize n) {
  errno = 0;
  const std::streamsize r = std::filebuf::xsputn(s, n);
  note(r < n);
  return r;
}

int OutFile::Buffer::sync() {
  errno = 0;
  const int r = std::filebuf::sync();
  note(r != 0);
  return r;
}

}  // namespace sim
