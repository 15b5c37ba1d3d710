#include "pelkd/core/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace pelkd {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::FileTest {
 protected:
  std::set<std::string> names() {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename().string());
    return found;
  }
};

TEST_F(FilesTest, ReplacementLeavesTheNewTextAndNoTemporaryFile) {
  for (Durability durability : {Durability::kVisible, Durability::kSynced}) {
    std::string path = (dir_ / "doc.json").string();
    fs::remove(path);
    for (const char* text : {"first", "second, longer", "third"}) replace_file(path, text, durability);
    EXPECT_EQ(read_text(path), "third");
    EXPECT_EQ(names(), std::set<std::string>{"doc.json"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// Only the names replace_file makes for that one file (and the <pid>.<counter> names
// of earlier builds) are removed, and only when they are plain files.
TEST_F(FilesTest, LeftoversOfOwnTemporaryNamesAreRemovedAndNothingElse) {
  const std::set<std::string> removed = {"pelk_cache.json.tmp.0123456789abcdef", "pelk_cache.json.tmp.4242.17",
                                         "pelk_cache.json.tmp.0000000000000000"};
  const std::set<std::string> kept = {
      "pelk_cache.json",
      "pelk_cache.json.tmp.0123456789abcde",    // one digit short
      "pelk_cache.json.tmp.0123456789ABCDEF",   // never upper case
      "pelk_cache.json.tmp.0123456789abcdefa",  // one digit too many
      "pelk_cache.json.tmp.12.",
      "pelk_cache.json.tmp.notes",
      "pelk_cache.json.bak",
      "pelk_usage.json.tmp.0123456789abcdef",   // the other file's: removed by its own call
      "other.json.tmp.0123456789abcdef",
  };
  for (const auto& name : removed) write_text((dir_ / name).string(), "x");
  for (const auto& name : kept) write_text((dir_ / name).string(), "x");
  fs::create_directory(dir_ / "pelk_cache.json.tmp.fedcba9876543210");
  fs::create_symlink(dir_ / "pelk_cache.json", dir_ / "pelk_cache.json.tmp.1111111111111111");

  remove_temporary_leftovers((dir_ / "pelk_cache.json").string());
  std::set<std::string> expected = kept;
  expected.insert("pelk_cache.json.tmp.fedcba9876543210");  // a directory is never ours
  expected.insert("pelk_cache.json.tmp.1111111111111111");  // nor a link
  EXPECT_EQ(names(), expected);

  remove_temporary_leftovers((dir_ / "absent-folder" / "pelk_cache.json").string());  // no failure
}

}  // namespace
}  // namespace pelkd
