// The round trips of the LVM manager's saved volume-group list, shared by the
// LVM fuzz targets: a list saved as JSON text loads back equal and renders to
// the same text again; a list saved as an XML file loads back equal, or is
// refused with the old file kept when it holds what XML cannot. Only the
// fields both forms carry are compared (not dev_size, is_clustered,
// is_partial); every volume carries its group's name after a load.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "bl_lvm_manager.h"
#include "fuzz_support.h"

namespace quvfuzz {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool SameLv(const bl::BlLV& a, const bl::BlLV& b) {
  return a.vg_name == b.vg_name && a.lv_name == b.lv_name && a.lv_uuid == b.lv_uuid && a.lv_size == b.lv_size &&
         a.is_active == b.is_active && a.is_sys == b.is_sys && a.is_swap == b.is_swap && a.is_home == b.is_home;
}

inline bool SamePv(const bl::BlPV& a, const bl::BlPV& b) {
  return a.vg_name == b.vg_name && a.pv_name == b.pv_name && a.pv_uuid == b.pv_uuid && a.pv_size == b.pv_size;
}

inline bool SameVg(const bl::BlVG& a, const bl::BlVG& b) {
  if (a.vg_name != b.vg_name || a.vg_uuid != b.vg_uuid || a.vg_size != b.vg_size ||
      a.vg_free_size != b.vg_free_size || a.is_sys_vg != b.is_sys_vg || a.lvs.size() != b.lvs.size() ||
      a.pvs.size() != b.pvs.size()) {
    return false;
  }
  for (size_t i = 0; i < a.lvs.size(); ++i) {
    if (!SameLv(a.lvs[i], b.lvs[i])) return false;
  }
  for (size_t i = 0; i < a.pvs.size(); ++i) {
    if (!SamePv(a.pvs[i], b.pvs[i])) return false;
  }
  return true;
}

inline bool SameList(const bl::BlVgList& a, const bl::BlVgList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameVg(a[i], b[i])) return false;
  }
  return true;
}

// Valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
inline bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    unsigned min = 0, cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Text the XML list can hold: no C0 control character but tab, line feed and
// carriage return (XML 1.0 has no way to write the others).
inline bool XmlHoldable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

template <typename Check>
bool AllTexts(const bl::BlVgList& list, Check check) {
  for (const bl::BlVG& vg : list) {
    if (!check(vg.vg_name) || !check(vg.vg_uuid)) return false;
    for (const bl::BlLV& lv : vg.lvs) {
      if (!check(lv.lv_name) || !check(lv.lv_uuid)) return false;
    }
    for (const bl::BlPV& pv : vg.pvs) {
      if (!check(pv.pv_name) || !check(pv.pv_uuid)) return false;
    }
  }
  return true;
}

// Saves the manager's list in both forms and loads each into a fresh manager.
// JSON writes a byte that is not UTF-8 as U+FFFD, so such a list is not
// compared. An XML list holding a text the format cannot hold is refused, and
// the file saved before stays as it was.
inline void CheckRoundTrips(bl::BlLvmManager& manager, const std::string& xml_path) {
  const bl::BlVgList& list = manager.GetVGList();
  std::string json;
  if (!manager.SaveToStr(json)) Contradiction("SaveToStr failed");
  if (AllTexts(list, IsUtf8)) {
    bl::BlLvmManager loaded;
    if (!loaded.LoadFromStr(json.c_str())) Contradiction("a saved JSON list does not load");
    if (!SameList(loaded.GetVGList(), list)) Contradiction("a saved JSON list loads back different");
    std::string again;
    loaded.SaveToStr(again);
    if (again != json) Contradiction("a JSON list loaded and saved again renders differently");
  }
  if (!AllTexts(list, XmlHoldable)) {
    const std::string before = ReadAll(xml_path);
    if (manager.SaveToFile(xml_path.c_str())) Contradiction("an XML list holding a control character was saved");
    if (ReadAll(xml_path) != before) Contradiction("a refused XML save changed the file");
    return;
  }
  if (!manager.SaveToFile(xml_path.c_str())) Contradiction("SaveToFile failed");
  bl::BlLvmManager loaded;
  if (!loaded.LoadFromFile(xml_path.c_str())) Contradiction("a saved XML list does not load");
  if (!SameList(loaded.GetVGList(), list)) Contradiction("a saved XML list loads back different");
}

}  // namespace quvfuzz
