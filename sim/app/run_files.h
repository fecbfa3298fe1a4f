// The files a run reads and writes, by what names them ("the image", "--json"), so that before
// anything is opened boardsim can refuse an output that would overwrite an input or another
// output, and can open every output once to find the ones it cannot write before the run,
// rather than after it.
#pragma once
#include <string>
#include <vector>

namespace boardsim {

class RunFiles {
 public:
  // `what` names the file in messages: "the image", "--profile", "the profile of node 3".
  // An empty path is no file.
  void input(std::string what, std::string path);
  void output(std::string what, std::string path);
  // Standard output and error, when they are files: an output on the same file would write
  // over the console (they may share one file with each other, as 2>&1 makes them).
  void standard_streams();

  // "" when no output is an input or another output; else the message, naming both. Files
  // that exist are compared by identity (device and inode: another name, a hard link or a
  // symbolic link is the same file); paths that do not exist yet by their normal absolute
  // form. Devices, pipes and sockets are left out: /dev/null twice is no clash.
  std::string overlap() const;

  // Opens every output for writing (an existing file is emptied, so that no stale result of
  // an earlier run is left if this one is killed) and writes one byte to each regular file,
  // taken back at once, to find a full disk. "" when all can be written; else the first
  // failure, with its reason.
  std::string probe() const;

 private:
  struct File {
    std::string what, path;
    bool standard = false;  // stdout or stderr: not opened, not compared with each other
    int fd = -1;            // the standard stream's descriptor
  };
  std::vector<File> inputs_, outputs_;
};

}  // namespace boardsim
