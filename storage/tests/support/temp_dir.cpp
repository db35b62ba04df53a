/*
 * Makes a uniquely named directory under the system temp path, deletes it recursively on
 * destruction, and hands out numbered database paths inside it.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace volmera::testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "volmera-storage-XXXXXX").string();
  // mkdtemp fills in the trailing XXXXXX in place, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::unique_db(const std::string& stem) {
  // fetch_add returns the old value: the first call gives storage-0.db, the next storage-1.db.
  return file(stem + "-" + std::to_string(counter_.fetch_add(1)) + ".db");
}

}  // namespace volmera::testing_support
