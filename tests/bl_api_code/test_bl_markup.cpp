// The XML cursor: building, saving, loading and walking a document; values that
// must read back whole, values the format cannot hold, and a failed save (full or
// read-only file system) that must keep the old file.
// QUV_TEST_LABELS(root)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "bl_file.h"
#include "bl_markup.h"
#include "bl_test_support.h"

namespace {

using bl::BlMarkup;

// <list><item><name>a</name><size>1</size></item><item><name>b</name></item><tail/></list>
void BuildSample(BlMarkup& xml) {
  ASSERT_TRUE(xml.AddElem("list"));
  ASSERT_TRUE(xml.IntoElem());
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(xml.AddElem("item"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.AddElem("name", name));
    if (std::string(name) == "a") {
      ASSERT_TRUE(xml.AddElem("size", 1));
    }
    ASSERT_TRUE(xml.OutOfElem());
  }
  ASSERT_TRUE(xml.AddElem("tail"));
  ASSERT_TRUE(xml.OutOfElem());
}

TEST(BlMarkup, SavedDocumentLoadsBackAndIsWalkedInOrder) {
  quvtest::TempDir dir;
  {
    BlMarkup xml;
    BuildSample(xml);
    ASSERT_TRUE(xml.Save(dir / "doc.xml"));
  }
  EXPECT_EQ(quvtest::ReadFile(dir / "doc.xml").rfind("<?xml", 0), 0u);

  BlMarkup xml;
  ASSERT_TRUE(xml.Load(dir / "doc.xml"));
  ASSERT_TRUE(xml.FindElem("list"));
  ASSERT_TRUE(xml.IntoElem());
  std::vector<std::string> names;
  while (xml.FindElem("item")) {
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem("name"));
    names.push_back(xml.GetData());
    ASSERT_TRUE(xml.OutOfElem());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // The search went on past the last item; the position stays on it.
  EXPECT_FALSE(xml.FindElem("item"));
  EXPECT_TRUE(xml.FindElem("tail"));
  EXPECT_EQ(xml.GetData(), "");
  EXPECT_FALSE(xml.FindElem("item"));
  xml.ResetMainPos();
  EXPECT_TRUE(xml.FindElem("item"));
}

TEST(BlMarkup, FindElemSearchesOnlyAfterTheMainPosition) {
  BlMarkup xml;
  BuildSample(xml);
  xml.ResetMainPos();
  ASSERT_TRUE(xml.FindElem("list"));
  ASSERT_TRUE(xml.IntoElem());
  ASSERT_TRUE(xml.FindElem("item"));
  ASSERT_TRUE(xml.IntoElem());
  ASSERT_TRUE(xml.FindElem("size"));
  EXPECT_EQ(xml.GetData(), "1");
  EXPECT_FALSE(xml.FindElem("name"));  // before "size"
  xml.ResetMainPos();
  EXPECT_TRUE(xml.FindElem("name"));
  EXPECT_EQ(xml.GetData(), "a");
}

TEST(BlMarkup, AddElemInsertsAfterTheMainPosition) {
  quvtest::TempDir dir;
  BlMarkup xml;
  ASSERT_TRUE(xml.AddElem("root"));
  ASSERT_TRUE(xml.IntoElem());
  ASSERT_TRUE(xml.AddElem("first", "1"));
  ASSERT_TRUE(xml.AddElem("third", "3"));
  xml.ResetMainPos();
  ASSERT_TRUE(xml.FindElem("first"));
  ASSERT_TRUE(xml.AddElem("second", -2));
  ASSERT_TRUE(xml.Save(dir / "order.xml"));
  std::string text = quvtest::ReadFile(dir / "order.xml");
  size_t first = text.find("<first>1</first>");
  size_t second = text.find("<second>-2</second>");
  size_t third = text.find("<third>3</third>");
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST(BlMarkup, TextWithMarkupCharactersRoundTrips) {
  quvtest::TempDir dir;
  const std::string tricky = "a<b>&\"c' d";
  {
    BlMarkup xml;
    ASSERT_TRUE(xml.AddElem("v", tricky));
    ASSERT_TRUE(xml.Save(dir / "t.xml"));
  }
  EXPECT_EQ(quvtest::ReadFile(dir / "t.xml").find("<b>"), std::string::npos);
  BlMarkup xml;
  ASSERT_TRUE(xml.Load(dir / "t.xml"));
  ASSERT_TRUE(xml.FindElem("v"));
  EXPECT_EQ(xml.GetData(), tricky);
}

TEST(BlMarkup, MovesWithNowhereToGoFailAndKeepThePosition) {
  BlMarkup xml;
  EXPECT_FALSE(xml.OutOfElem());    // at the document level
  EXPECT_FALSE(xml.IntoElem());     // no main element
  EXPECT_FALSE(xml.AddElem(""));
  ASSERT_TRUE(xml.AddElem("root"));
  EXPECT_FALSE(xml.AddElem("second_root"));
  ASSERT_TRUE(xml.IntoElem());
  ASSERT_TRUE(xml.AddElem("child", "x"));
  EXPECT_FALSE(xml.FindElem("missing"));
  EXPECT_EQ(xml.GetData(), "x");
  // Back out, the former parent is the main element again.
  ASSERT_TRUE(xml.OutOfElem());
  EXPECT_FALSE(xml.FindElem("root"));
  ASSERT_TRUE(xml.IntoElem());
  EXPECT_TRUE(xml.FindElem("child"));
}

TEST(BlMarkup, LoadAndSaveFailures) {
  quvtest::TempDir dir;
  BlMarkup xml;
  EXPECT_FALSE(xml.Load(dir / "missing.xml"));
  quvtest::WriteFile(dir / "bad.xml", "<a><b></a>");
  EXPECT_FALSE(xml.Load(dir / "bad.xml"));
  EXPECT_FALSE(xml.FindElem("a"));  // a failed load leaves an empty document
  // A pipe at the path is refused at once rather than waited on.
  const std::string pipe = dir / "pipe.xml";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  std::future<bool> loaded = std::async(std::launch::async, [&] { return BlMarkup().Load(pipe); });
  if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the load waited on a pipe";
    close(open(pipe.c_str(), O_WRONLY | O_CLOEXEC));  // lets it go
  }
  EXPECT_FALSE(loaded.get());
  ASSERT_TRUE(xml.AddElem("a"));
  EXPECT_FALSE(xml.Save(dir / "no-such-dir/out.xml"));
}

// Saves a document with one element "v<i>" per value under "list" and loads the
// values back in order.
std::vector<std::string> SaveAndLoad(const std::string& path, const std::vector<std::string>& values) {
  {
    BlMarkup xml;
    EXPECT_TRUE(xml.AddElem("list"));
    EXPECT_TRUE(xml.IntoElem());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(xml.AddElem("v" + std::to_string(i), values[i]));
    EXPECT_TRUE(xml.Save(path));
  }
  std::vector<std::string> back;
  BlMarkup xml;
  if (!xml.Load(path) || !xml.FindElem("list") || !xml.IntoElem()) return back;
  for (size_t i = 0; i < values.size(); ++i) {
    xml.ResetMainPos();
    back.push_back(xml.FindElem("v" + std::to_string(i)) ? xml.GetData() : std::string("(missing)"));
  }
  return back;
}

TEST(BlMarkup, ValuesReadBackWhole) {
  const std::vector<std::string> values = {
      "   ",             // blanks only
      " ",
      "\t",
      "\n",
      " \t\n ",
      "\r",              // a reader would make it a line feed
      "\r\n",
      "a\rb",
      "line 1\r\nline 2\n",
      "  lead and trail  ",
      "\ttabbed\t",
      "a<b>&c]]>'\"",
      "caf\xC3\xA9 \x7F",
      "",
      "last",
  };
  quvtest::TempDir dir;
  EXPECT_EQ(SaveAndLoad(dir / "v.xml", values), values);
  // Saved again over the first file, the same values come back.
  EXPECT_EQ(SaveAndLoad(dir / "v.xml", values), values);
  // A text with something beside its blanks stays readable as it is.
  EXPECT_NE(quvtest::ReadFile(dir / "v.xml").find("<v9>  lead and trail  </v9>"), std::string::npos);
}

// XML 1.0 has no form, not even a character reference, for a NUL or most other
// control characters; such a value is refused and the file on disk stays as it was.
TEST(BlMarkup, ValueTheFormatCannotHoldIsRefusedAndTheOldFileStays) {
  quvtest::TempDir dir;
  const std::string path = dir / "list.xml";
  ASSERT_EQ(SaveAndLoad(path, {"old"}), std::vector<std::string>{"old"});
  const std::string old_content = quvtest::ReadFile(path);
  const std::string refused[] = {std::string("a\0b", 3), std::string(1, '\0'), "a\x01", "\x0B", "x\x1F"};
  for (const std::string& value : refused) {
    SCOPED_TRACE(testing::PrintToString(value));
    BlMarkup xml;
    ASSERT_TRUE(xml.AddElem("list"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.AddElem("before", "1"));
    EXPECT_FALSE(xml.AddElem("v", value));
    EXPECT_EQ(xml.GetData(), "1");  // nothing added, the position kept
    ASSERT_TRUE(xml.AddElem("after", "2"));
    EXPECT_FALSE(xml.Save(path));
    EXPECT_EQ(quvtest::ReadFile(path), old_content);
  }
  // A loaded document whose text holds such a character (from a reference) is
  // not written back either.
  quvtest::WriteFile(dir / "ref.xml", "<list><v>a&#1;b</v></list>");
  BlMarkup loaded;
  ASSERT_TRUE(loaded.Load(dir / "ref.xml"));
  EXPECT_FALSE(loaded.Save(path));
  EXPECT_EQ(quvtest::ReadFile(path), old_content);
  std::vector<std::string> dirs, files;
  bl::BlDirectory::BlDirGetSubDirsAndFiles(dir.path(), dirs, files);
  EXPECT_EQ(files.size(), 2u);  // list.xml and ref.xml: no temporary file left
}

TEST(BlMarkup, SaveKeepsTheModeOfTheFileItReplaces) {
  quvtest::TempDir dir;
  const std::string path = dir / "list.xml";
  quvtest::WriteFile(path, "<old/>");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  BlMarkup xml;
  ASSERT_TRUE(xml.AddElem("list", "new"));
  ASSERT_TRUE(xml.Save(path));
  EXPECT_EQ(quvtest::FileMode(path), 0600u);
  EXPECT_NE(quvtest::ReadFile(path).find("<list>new</list>"), std::string::npos);
  ASSERT_TRUE(xml.Save(dir / "fresh.xml"));
  EXPECT_EQ(quvtest::FileMode(dir / "fresh.xml"), 0644u);
}

// The save fails on a file system that is full or read-only; the old list must
// still be there, byte for byte.
TEST(BlMarkup, FailedSaveKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  quvtest::TempDir dir;
  for (const std::string how : {"full", "read-only"}) {
    SCOPED_TRACE(how);
    int rc = quvtest::RunInPrivateMountNamespace([&]() -> int {
      if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return 10;
      const std::string path = dir / "list.xml";
      {
        BlMarkup old;
        if (!old.AddElem("list", "old") || !old.Save(path)) return 11;
      }
      const std::string old_content = quvtest::ReadFile(path);
      BlMarkup xml;
      if (!xml.AddElem("list") || !xml.IntoElem()) return 12;
      for (int i = 0; i < 50; ++i) {
        if (!xml.AddElem("v", std::string(4000, 'x'))) return 13;
      }
      if (how == "full") {
        // Fill what is left, so the new list cannot be stored.
        quvtest::WriteFile(dir / "filler", std::string(1 << 20, 'f'));
      } else if (mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return 14;
      }
      if (xml.Save(path)) return 15;
      if (quvtest::ReadFile(path) != old_content) return 16;
      std::vector<std::string> dirs, files;
      bl::BlDirectory::BlDirGetSubDirsAndFiles(dir.path(), dirs, files);
      for (const std::string& f : files) {
        if (f != "list.xml" && f != "filler") return 17;  // temporary file left behind
      }
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
  // Nothing of the private mounts reached this namespace.
  EXPECT_FALSE(bl::BlFile::BlFileIsExist(dir / "list.xml"));
}

}  // namespace
