// Text the simulator writes for other programs and for the terminal: JSON strings, XML text and
// whole files, with every write checked. Texts come from scenario files and the firmware's console
// and may hold any bytes; each form below is valid in its sink whatever they are.
#pragma once
#include <fstream>
#include <ios>
#include <string>
#include <string_view>

namespace sim {

// A JSON string literal, quotes included; a byte that is not UTF-8 becomes \ufffd.
std::string json_string(std::string_view s);
// Text for an XML element or attribute; control characters XML 1.0 cannot carry become '?', a
// byte that is not UTF-8 becomes U+FFFD.
std::string xml_text(std::string_view s);
// Text for one line on a terminal: line ends, escape and other control characters shown as
// \n, \r, \x1b (C1 controls as \u009b), a byte that is not UTF-8 as \xff; tabs and valid
// UTF-8 as they are.
std::string terminal_text(std::string_view s);
// Writes `text` to `path`; false, with "cannot write PATH: REASON" (the system's reason, as
// "No space left on device") in `error`, if it could not be written.
bool write_text_file(const std::string& path, const std::string& text, std::string* error);
// The same for bytes.
bool write_bytes_file(const std::string& path, const void* data, std::size_t size, std::string* error);

// An output file that keeps the system's reason for its first failed write (a stream alone
// forgets it): a log that fills the disk says "No space left on device".
class OutFile : public std::ostream {
 public:
  OutFile() : std::ostream(&buf_) {}
  explicit OutFile(const std::string& path, std::ios::openmode mode = std::ios::out) : OutFile() { open(path, mode); }
  void open(const std::string& path, std::ios::openmode mode = std::ios::out);
  // Writes what is held and closes; the stream fails if that did.
  void close();
  // ": REASON" once something failed with one, else "".
  std::string reason() const;

 private:
  struct Buffer : std::filebuf {
    int failure = 0;  // errno of the first failure
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    void note(bool failed);
  };
  Buffer buf_;
};

}  // namespace sim
