// The XML cursor: building, saving, loading and walking a document.
#include <gtest/gtest.h>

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
  ASSERT_TRUE(xml.AddElem("a"));
  EXPECT_FALSE(xml.Save(dir / "no-such-dir/out.xml"));
}

}  // namespace
