// The LVM manager's loaders of a saved volume-group list on any text: the
// JSON form (LoadFromStr) and the XML form (LoadFromFile). Whatever loads must
// save and load back equal in both forms, and an XML file adds to what is
// loaded, never replaces it.
//
// Input: sections cut at "%%" lines: the JSON text, then the XML file.
#include <cstdint>
#include <string>
#include <vector>

#include "bl_lvm_manager.h"
#include "fuzz_lvm_lists.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> s = quvfuzz::Sections(data, size, 2);
  const std::string& xml_in = quvfuzz::ScratchPath("lvm-in.xml");
  const std::string& xml_out = quvfuzz::ScratchPath("lvm-out.xml");

  bl::BlLvmManager from_json;
  if (from_json.LoadFromStr(s[0].c_str())) quvfuzz::CheckRoundTrips(from_json, xml_out);

  quvfuzz::WriteFile(xml_in, s[1]);
  bl::BlLvmManager from_xml;
  if (from_xml.LoadFromFile(xml_in.c_str())) {
    const size_t once = from_xml.GetVGList().size();
    quvfuzz::CheckRoundTrips(from_xml, xml_out);
    // A second load of the same file adds its groups again.
    if (!from_xml.LoadFromFile(xml_in.c_str()) || from_xml.GetVGList().size() != 2 * once) {
      quvfuzz::Contradiction("loading an XML list twice does not list its groups twice");
    }
  }
  return 0;
}
