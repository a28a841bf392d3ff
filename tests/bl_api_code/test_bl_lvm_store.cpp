// The LVM manager's list as JSON text and as an XML file, and its console print.
// Lists come from hand-written JSON; the LVM tests take one from a real scan.
#include <gtest/gtest.h>

#include <json/json.h>

#include "bl_lvm_manager.h"
#include "bl_test_support.h"

namespace {

using bl::BlLvmManager;
using bl::BlVG;

// Two groups: data-1 with two physical and two logical volumes, and empty-vg
// with one physical volume and no logical volume ("lv_list" null, as saved).
const char kTwoGroups[] = R"({
  "vg_list": [
    {"vg_name": "data-1", "vg_uuid": "U-1", "vg_size": "125829120", "vg_free_size": "8388608",
     "is_sys_vg": 1,
     "pv_list": [{"pv_name": "/dev/loop5", "pv_uuid": "P-1", "pv_size": "62914560"},
                 {"pv_name": "/dev/loop6", "pv_uuid": "P-2", "pv_size": "62914560"}],
     "lv_list": [{"lv_name": "lv-01", "lv_uuid": "L-1", "lv_size": "18446744073709551615",
                  "is_active": true, "is_sys": 1, "is_swap": 0, "is_home": 0},
                 {"lv_name": "swap", "lv_uuid": "L-2", "lv_size": "4194304",
                  "is_active": false, "is_sys": 0, "is_swap": 1, "is_home": 0}]},
    {"vg_name": "empty-vg", "vg_uuid": "U-2", "vg_size": "62914560", "vg_free_size": "62914560",
     "is_sys_vg": 0,
     "pv_list": [{"pv_name": "/dev/loop7", "pv_uuid": "P-3", "pv_size": "62914560"}],
     "lv_list": null}
  ]
})";

// The fields both forms carry; dev_size, is_clustered and is_partial are not saved.
void ExpectSameList(const bl::BlVgList& a, const bl::BlVgList& b) {
  // ASSERT here returns only from this helper, not from the test, so a count mismatch stops the
  // comparison before b is indexed past its end.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Names the group in every failure below, so a mismatch in the second group of kTwoGroups is
    // reported under "empty-vg".
    SCOPED_TRACE(a[i].vg_name);
    EXPECT_EQ(a[i].vg_name, b[i].vg_name);
    EXPECT_EQ(a[i].vg_uuid, b[i].vg_uuid);
    EXPECT_EQ(a[i].vg_size, b[i].vg_size);
    EXPECT_EQ(a[i].vg_free_size, b[i].vg_free_size);
    EXPECT_EQ(a[i].is_sys_vg, b[i].is_sys_vg);
    ASSERT_EQ(a[i].pvs.size(), b[i].pvs.size());
    for (size_t j = 0; j < a[i].pvs.size(); ++j) {
      EXPECT_EQ(a[i].pvs[j].pv_name, b[i].pvs[j].pv_name);
      EXPECT_EQ(a[i].pvs[j].pv_uuid, b[i].pvs[j].pv_uuid);
      EXPECT_EQ(a[i].pvs[j].pv_size, b[i].pvs[j].pv_size);
      // The input JSON has no per-volume vg_name, so this compares the group name each load copies
      // onto its volumes.
      EXPECT_EQ(a[i].pvs[j].vg_name, b[i].pvs[j].vg_name);
    }
    ASSERT_EQ(a[i].lvs.size(), b[i].lvs.size());
    for (size_t j = 0; j < a[i].lvs.size(); ++j) {
      EXPECT_EQ(a[i].lvs[j].lv_name, b[i].lvs[j].lv_name);
      EXPECT_EQ(a[i].lvs[j].lv_uuid, b[i].lvs[j].lv_uuid);
      EXPECT_EQ(a[i].lvs[j].lv_size, b[i].lvs[j].lv_size);
      // is_active is a boolean in the JSON form and 0 or 1 in the XML form; both must load to the
      // same value.
      EXPECT_EQ(a[i].lvs[j].is_active, b[i].lvs[j].is_active);
      EXPECT_EQ(a[i].lvs[j].is_sys, b[i].lvs[j].is_sys);
      EXPECT_EQ(a[i].lvs[j].is_swap, b[i].lvs[j].is_swap);
      EXPECT_EQ(a[i].lvs[j].is_home, b[i].lvs[j].is_home);
      EXPECT_EQ(a[i].lvs[j].vg_name, b[i].lvs[j].vg_name);
    }
  }
}

// Sizes arrive as decimal text and must be parsed to unsigned 64-bit values, and fields absent
// from the text must come out zero or false.
TEST(BlLvmStore, JsonTextLoadsWithTheGroupNameOnEveryVolume) {
  BlLvmManager m;
  ASSERT_TRUE(m.LoadFromStr(kTwoGroups));
  const bl::BlVgList& list = m.GetVGList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].vg_size, 125829120u);
  // "18446744073709551615" is UINT64_MAX, so the parse must take the full unsigned 64-bit range
  // without clamping or overflowing.
  EXPECT_EQ(list[0].lvs[0].lv_size, UINT64_MAX);
  EXPECT_TRUE(list[0].lvs[0].is_active);
  EXPECT_FALSE(list[0].lvs[1].is_active);
  EXPECT_EQ(list[0].lvs[1].is_swap, 1);
  for (const BlVG& vg : list) {
    // is_clustered, is_partial and dev_size are not in the input, so the load must leave them at
    // false or zero.
    EXPECT_FALSE(vg.is_clustered);
    EXPECT_FALSE(vg.is_partial);
    for (const bl::BlPV& pv : vg.pvs) {
      EXPECT_EQ(pv.vg_name, vg.vg_name);
      EXPECT_EQ(pv.dev_size, 0u);
    }
    for (const bl::BlLV& lv : vg.lvs) EXPECT_EQ(lv.vg_name, vg.vg_name);
  }
  // "lv_list": null is accepted and gives an empty vector, not a failure.
  EXPECT_TRUE(list[1].lvs.empty());
  // GetSysVG points into the stored list itself; data-1 is the group with is_sys_vg 1, so the
  // pointer must equal the address of element 0.
  EXPECT_EQ(m.GetSysVG(), &m.GetVGList()[0]);
}

TEST(BlLvmStore, JsonRoundTripKeepsEveryCarriedField) {
  BlLvmManager source;
  ASSERT_TRUE(source.LoadFromStr(kTwoGroups));
  std::string text;
  ASSERT_TRUE(source.SaveToStr(text));

  // The written form: sizes as decimal text, the active state as a boolean and
  // an empty list as null.
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  // The saved text is parsed with jsoncpp directly, so the test checks the types actually written
  // and not only what the manager reads back.
  ASSERT_TRUE(Json::parseFromStream(builder, in, &root, &errors));
  const Json::Value& vg0 = root["vg_list"][0];
  EXPECT_TRUE(vg0["vg_size"].isString());
  // Written as a string, the largest size keeps all 20 digits exactly.
  EXPECT_EQ(vg0["lv_list"][0]["lv_size"].asString(), "18446744073709551615");
  EXPECT_TRUE(vg0["lv_list"][0]["is_active"].isBool());
  // is_sys_vg stays a JSON integer while is_active is written as a boolean.
  EXPECT_TRUE(vg0["is_sys_vg"].isInt());
  // empty-vg has no logical volumes, and its list is written as null, as in the input.
  EXPECT_TRUE(root["vg_list"][1]["lv_list"].isNull());
  // dev_size is not saved, which is why ExpectSameList leaves it out.
  EXPECT_FALSE(vg0["pv_list"][0].isMember("dev_size"));

  BlLvmManager copy;
  ASSERT_TRUE(copy.LoadFromStr(text.c_str()));
  ExpectSameList(source.GetVGList(), copy.GetVGList());
}

TEST(BlLvmStore, EmptyListSavesAsNullAndLoadsBackEmpty) {
  BlLvmManager empty;
  std::string text;
  ASSERT_TRUE(empty.SaveToStr(text));
  // The search text depends on the writer's spacing around the colon; a manager with no groups
  // writes null rather than an empty array.
  EXPECT_NE(text.find("\"vg_list\" : null"), std::string::npos) << text;
  BlLvmManager m;
  ASSERT_TRUE(m.LoadFromStr(kTwoGroups));
  // A successful load into a manager already holding two groups replaces them. Loading null leaves
  // the list empty, while the XML load in XmlRoundTrip appends.
  EXPECT_TRUE(m.LoadFromStr(text.c_str()));
  EXPECT_TRUE(m.GetVGList().empty());
}

TEST(BlLvmStore, JsonThatIsNotAListFailsAndKeepsTheGroupsBefore) {
  struct Case {
    const char* what;
    std::string text;
    // Number of groups left after the failed load: the old list is cleared, and only groups parsed
    // from the new text before the bad one remain.
    size_t groups_kept;
  } cases[] = {
      {"not JSON", "{\"vg_list\": [", 0},
      // jsoncpp throws beyond its nesting limit instead of failing the parse.
      {"1,000 opening brackets", std::string(1000, '['), 0},
      {"a list nested beyond the reader's limit",
       "{\"vg_list\": " + std::string(1100, '[') + std::string(1100, ']') + "}", 0},
      {"root is an array", "[1, 2]", 0},
      {"no vg_list", "{}", 0},
      {"vg_list is an object", "{\"vg_list\": {}}", 0},
      {"vg_list is text", "{\"vg_list\": \"x\"}", 0},
      {"group is not an object", "{\"vg_list\": [7]}", 0},
      {"second group's pv_list is text",
       "{\"vg_list\": [{\"vg_name\": \"a\", \"pv_list\": null, \"lv_list\": null},"
       " {\"vg_name\": \"b\", \"pv_list\": \"x\", \"lv_list\": null}]}",
       1},
      {"lv_list missing", "{\"vg_list\": [{\"vg_name\": \"a\", \"pv_list\": []}]}", 0},
      {"group name is a number", "{\"vg_list\": [{\"vg_name\": 5, \"pv_list\": [], \"lv_list\": []}]}", 0},
      {"flag is text",
       "{\"vg_list\": [{\"vg_name\": \"a\", \"pv_list\": [], \"lv_list\": [{\"is_sys\": \"1\"}]}]}", 0},
  };
  // Each case starts from the two groups of kTwoGroups. A missing lv_list fails where null is
  // accepted, and a number given as a name or text given as a flag fails rather than being
  // converted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlLvmManager m;
    ASSERT_TRUE(m.LoadFromStr(kTwoGroups));
    EXPECT_FALSE(m.LoadFromStr(c.text.c_str()));
    // For "second group's pv_list is text", group a is parsed and added before group b fails, so
    // one group remains; every other case leaves none.
    EXPECT_EQ(m.GetVGList().size(), c.groups_kept);
  }
  BlLvmManager m;
  // A null pointer is refused with false.
  EXPECT_FALSE(m.LoadFromStr(nullptr));
}

TEST(BlLvmStore, XmlRoundTripIncludingAGroupWithoutVolumes) {
  quvtest::TempDir dir;
  BlLvmManager source;
  ASSERT_TRUE(source.LoadFromStr(kTwoGroups));
  ASSERT_TRUE(source.SaveToFile((dir / "vg.xml").c_str()));
  std::string text = quvtest::ReadFile(dir / "vg.xml");
  // In XML a false is_active is written as 0, not as the word used in JSON.
  EXPECT_NE(text.find("<is_active>0</is_active>"), std::string::npos) << text;

  BlLvmManager copy;
  ASSERT_TRUE(copy.LoadFromFile((dir / "vg.xml").c_str()));
  // empty-vg, with no logical volumes, comes back with an empty list.
  ExpectSameList(source.GetVGList(), copy.GetVGList());

  // Loading appends: the same file twice lists every group twice.
  ASSERT_TRUE(copy.LoadFromFile((dir / "vg.xml").c_str()));
  // Two groups loaded twice give four, with the second copy following the first in file order.
  ASSERT_EQ(copy.GetVGList().size(), 4u);
  EXPECT_EQ(copy.GetVGList()[2].vg_name, "data-1");
  EXPECT_EQ(copy.GetVGList()[3].vg_name, "empty-vg");
}

TEST(BlLvmStore, XmlReadsFieldsInAnyOrderButPvSizeOnlyAfterPvUuid) {
  quvtest::TempDir dir;
  // The fields are out of the saved order: lv_list comes before the group name, and the first
  // pv_info has pv_size before pv_uuid.
  quvtest::WriteFile(dir / "hand.xml",
                     "<vg_list><vg_info>"
                     "<lv_list><lv_info><is_home>1</is_home><lv_size>4096</lv_size><lv_name>h</lv_name>"
                     "<is_active>1</is_active></lv_info></lv_list>"
                     "<vg_size>8192</vg_size><vg_name>g</vg_name>"
                     "<pv_list>"
                     "<pv_info><pv_size>111</pv_size><pv_name>/dev/a</pv_name><pv_uuid>A</pv_uuid></pv_info>"
                     "<pv_info><pv_name>/dev/b</pv_name><pv_uuid>B</pv_uuid><pv_size>222</pv_size></pv_info>"
                     "</pv_list>"
                     "</vg_info></vg_list>");
  BlLvmManager m;
  ASSERT_TRUE(m.LoadFromFile((dir / "hand.xml").c_str()));
  ASSERT_EQ(m.GetVGList().size(), 1u);
  const BlVG& vg = m.GetVGList()[0];
  EXPECT_EQ(vg.vg_name, "g");
  EXPECT_EQ(vg.vg_size, 8192u);
  // pv_name and pv_uuid are read whatever their order inside pv_info.
  ASSERT_EQ(vg.pvs.size(), 2u);
  EXPECT_EQ(vg.pvs[0].pv_uuid, "A");
  EXPECT_EQ(vg.pvs[0].pv_size, 0u);  // placed before "pv_uuid"
  EXPECT_EQ(vg.pvs[1].pv_size, 222u);
  // The volumes carry "g" even though vg_name comes after lv_list in the file.
  EXPECT_EQ(vg.pvs[1].vg_name, "g");
  ASSERT_EQ(vg.lvs.size(), 1u);
  EXPECT_EQ(vg.lvs[0].lv_name, "h");
  EXPECT_EQ(vg.lvs[0].lv_size, 4096u);
  EXPECT_EQ(vg.lvs[0].is_home, 1);
  // is_sys is absent from the lv_info and defaults to 0.
  EXPECT_EQ(vg.lvs[0].is_sys, 0);
  EXPECT_EQ(vg.lvs[0].vg_name, "g");
}

TEST(BlLvmStore, XmlFileFailures) {
  quvtest::TempDir dir;
  BlLvmManager m;
  ASSERT_TRUE(m.LoadFromStr(kTwoGroups));
  // A missing file fails.
  EXPECT_FALSE(m.LoadFromFile((dir / "missing.xml").c_str()));
  quvtest::WriteFile(dir / "broken.xml", "<vg_list><vg_info>");
  EXPECT_FALSE(m.LoadFromFile((dir / "broken.xml").c_str()));
  // Unlike a failed JSON load, the failed XML loads leave the two existing groups in place.
  EXPECT_EQ(m.GetVGList().size(), 2u);
  // The save fails when the directory does not exist.
  EXPECT_FALSE(m.SaveToFile((dir / "no-such-dir/vg.xml").c_str()));
  // A document without the list loads as nothing.
  quvtest::WriteFile(dir / "other.xml", "<other/>");
  EXPECT_TRUE(m.LoadFromFile((dir / "other.xml").c_str()));
  // Nothing is appended, so the two groups from kTwoGroups are still there.
  EXPECT_EQ(m.GetVGList().size(), 2u);
}

// One group whose names and UUIDs are the given texts.
// One group whose names and UUIDs are `text`, as JSON written with the bytes as
// they are, so that any byte can be put in.
std::string GroupNamed(const std::string& text) {
  // jsoncpp's operator[] turns a null value into an object for a key and into an array for index
  // 0, so the whole tree is built by assignment.
  Json::Value root;
  root["vg_list"][0]["vg_name"] = text;
  root["vg_list"][0]["vg_uuid"] = text;
  // vg_size is given as text, as the manager writes it. Fields left out here, such as vg_free_size
  // and pv_uuid, must still load.
  root["vg_list"][0]["vg_size"] = "4096";
  root["vg_list"][0]["pv_list"][0]["pv_name"] = text;
  root["vg_list"][0]["lv_list"][0]["lv_name"] = text;
  root["vg_list"][0]["lv_list"][0]["lv_uuid"] = text;
  root["vg_list"][0]["lv_list"][0]["is_active"] = 1;
  Json::StreamWriterBuilder writer;
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root);
}

TEST(BlLvmStore, JsonTextWithStrayBytesKeepsEveryValidCharacter) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD, one per stray byte
  struct Case {
    const char* what;
    std::string name;
    std::string read_back;
  } cases[] = {
      {"valid", "vg-\xC3\xA9t\xC3\xA9", "vg-\xC3\xA9t\xC3\xA9"},
      {"lead byte before a digit", "vg\xD2" "2", "vg" + R + "2"},
      {"cut sequence before a letter", "/dev/\xE2\x82" "sdb", "/dev/" + R + R + "sdb"},
  };
  // The literals are split so that "\xD2" "2" stays two bytes, because a hex escape would
  // otherwise take the 2 as a digit. \xD2 starts a two-byte sequence cut off by '2', giving one
  // U+FFFD. \xE2\x82 is an unfinished three-byte sequence, giving two.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlLvmManager source;
    ASSERT_TRUE(source.LoadFromStr(GroupNamed(c.name).c_str()));
    ASSERT_EQ(source.GetVGList().size(), 1u);
    // The first load keeps the bytes exactly as given; the replacement appears only after
    // SaveToStr and a second load.
    ASSERT_EQ(source.GetVGList()[0].vg_name, c.name);
    std::string text;
    ASSERT_TRUE(source.SaveToStr(text));
    BlLvmManager copy;
    ASSERT_TRUE(copy.LoadFromStr(text.c_str()));
    ASSERT_EQ(copy.GetVGList().size(), 1u);
    const BlVG& vg = copy.GetVGList()[0];
    EXPECT_EQ(vg.vg_name, c.read_back);
    EXPECT_EQ(vg.vg_uuid, c.read_back);
    EXPECT_EQ(vg.vg_size, 4096u);
    ASSERT_EQ(vg.pvs.size(), 1u);
    EXPECT_EQ(vg.pvs[0].pv_name, c.read_back);
    ASSERT_EQ(vg.lvs.size(), 1u);
    EXPECT_EQ(vg.lvs[0].lv_name, c.read_back);
    EXPECT_EQ(vg.lvs[0].lv_uuid, c.read_back);
    EXPECT_TRUE(vg.lvs[0].is_active);
  }
}

TEST(BlLvmStore, XmlKeepsBlankAndCarriageReturnValuesAndRefusesANul) {
  quvtest::TempDir dir;
  const std::string path = dir / "vg.xml";
  // Blank-only, padded, and carriage-return values must survive: ExpectSameList compares the names
  // byte for byte, including leading and trailing blanks and \r.
  for (const std::string name : {"   ", " vg 1 ", "vg\r", "a\r\nb", "\t"}) {
    SCOPED_TRACE(testing::PrintToString(name));
    BlLvmManager source;
    ASSERT_TRUE(source.LoadFromStr(GroupNamed(name).c_str()));
    ASSERT_TRUE(source.SaveToFile(path.c_str()));
    BlLvmManager copy;
    ASSERT_TRUE(copy.LoadFromFile(path.c_str()));
    ExpectSameList(source.GetVGList(), copy.GetVGList());
  }

  // A name with a NUL cannot be written: the save fails and the last list stays.
  BlLvmManager kept;
  ASSERT_TRUE(kept.LoadFromStr(kTwoGroups));
  ASSERT_TRUE(kept.SaveToFile(path.c_str()));
  const std::string old_content = quvtest::ReadFile(path);
  BlLvmManager with_nul;
  // The explicit length 4 keeps the NUL and the x; the literal alone would stop at the NUL.
  ASSERT_TRUE(with_nul.LoadFromStr(GroupNamed(std::string("vg\0x", 4)).c_str()));
  // The JSON load kept all four bytes, so the NUL reaches SaveToFile.
  ASSERT_EQ(with_nul.GetVGList()[0].vg_name.size(), 4u);
  EXPECT_FALSE(with_nul.SaveToFile(path.c_str()));
  // The failed save left the file written from kTwoGroups unchanged.
  EXPECT_EQ(quvtest::ReadFile(path), old_content);
}

TEST(BlLvmStore, PrintWritesEveryGroupWithItsVolumes) {
  BlLvmManager m;
  ASSERT_TRUE(m.LoadFromStr(kTwoGroups));
  // Captures file descriptor 1, the one Print writes to, until Stop returns the text.
  quvtest::CaptureFd out(1);
  m.Print();
  std::string text = out.Stop();
  // Per group: its four fields, then each logical volume, then each physical volume. empty-vg
  // prints no LV lines, and Active prints as 1 or 0.
  EXPECT_EQ(text,
            "VG Name:data-1\nVG UUID:U-1\nVG Size:125829120\nVG Free:8388608\n"
            "LV Name:lv-01\nLV UUID:L-1\nLV Size:18446744073709551615\nActive:1\n"
            "LV Name:swap\nLV UUID:L-2\nLV Size:4194304\nActive:0\n"
            "PV Name:/dev/loop5\nPV UUID:P-1\nPV Size:62914560\n"
            "PV Name:/dev/loop6\nPV UUID:P-2\nPV Size:62914560\n"
            "VG Name:empty-vg\nVG UUID:U-2\nVG Size:62914560\nVG Free:62914560\n"
            "PV Name:/dev/loop7\nPV UUID:P-3\nPV Size:62914560\n");
}

}  // namespace
