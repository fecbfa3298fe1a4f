// SHA-256, for the hash of the image and of the simulator a table records (as sha256sum prints
// it) and for the runs' ids.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace sim::sweep {

// 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);
// Of a file's bytes read in pieces; nullopt with `error` when it cannot be read.
std::optional<std::string> sha256_file(const std::string& path, std::string* error);

}  // namespace sim::sweep
