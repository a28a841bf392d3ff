// The LVM manager's volume-group list as JSON text and as an XML file.
#include <json/json.h>

#include <exception>
#include <memory>

#include "bl_json_text.h"
#include "bl_log.h"
#include "bl_lvm_manager.h"
#include "bl_markup.h"
#include "bl_util.h"

namespace bl {

namespace {

// Saves and loads the LVM manager's volume-group list: as JSON text (SaveToStr, LoadFromStr) and
// as an XML file through BlMarkup (SaveToFile, LoadFromFile). Both forms write sizes as decimal
// text and the flags as numbers. The JSON reader refuses any member whose type differs from the
// one SaveToStr writes. The XML reader looks each child up by name from the group's first child,
// so the order of children does not matter. Each volume gets its group's name on loading, since it
// is saved only with the group.
std::string SizeText(uint64_t size) { return BlUtil::BlNumToString(size); }
// Turns the decimal text SizeText writes back into a size; both save forms store sizes as text.
uint64_t SizeOf(const std::string& text) { return BlUtil::BlStringToNum<uint64_t>(text); }

// Readers of one member of a JSON object. A missing (or null) member reads as
// empty or 0; a member of another type than the one written is refused, since
// jsoncpp would throw on it.
bool JsonText(const Json::Value& object, const char* key, std::string* out) {
  // Reading a const Json::Value by key gives a null value when the key is missing, so a missing
  // member and a null one both read as empty.
  const Json::Value& v = object[key];
  if (v.isNull()) {
    out->clear();
    return true;
  }
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

// A size saved as "1073741824" reads back through SizeOf; a size written as a JSON number is not a
// string, so JsonText refuses it.
bool JsonSize(const Json::Value& object, const char* key, uint64_t* out) {
  std::string text;
  if (!JsonText(object, key, &text)) return false;
  *out = SizeOf(text);
  return true;
}

bool JsonInt(const Json::Value& object, const char* key, int* out) {
  const Json::Value& v = object[key];
  // A missing (null) member converts to 0, and the boolean SaveToStr writes for is_active converts
  // to 1 or 0, so both pass this check.
  if (!v.isConvertibleTo(Json::intValue)) return false;
  *out = v.asInt();
  return true;
}

// A list as saved: an array, or null for an empty one (what SaveToStr writes).
// A missing list is refused.
bool JsonList(const Json::Value& object, const char* key, const Json::Value** out) {
  // Absent and null must be told apart here: SaveToStr writes null for an empty list, and that
  // must load, while an absent key is refused.
  if (!object.isMember(key)) return false;
  const Json::Value& v = object[key];
  if (!v.isArray() && !v.isNull()) return false;
  *out = &v;
  return true;
}

bool ReadPv(const Json::Value& item, const std::string& vg_name, BlPV* pv) {
  if (!item.isObject()) return false;
  // Saved entries carry no group name, so each one takes the name of the group it is nested in.
  pv->vg_name = vg_name;
  return JsonText(item, "pv_name", &pv->pv_name) && JsonText(item, "pv_uuid", &pv->pv_uuid) &&
         JsonSize(item, "pv_size", &pv->pv_size);
}

bool ReadLv(const Json::Value& item, const std::string& vg_name, BlLV* lv) {
  if (!item.isObject()) return false;
  lv->vg_name = vg_name;
  int active = 0;
  bool ok = JsonText(item, "lv_name", &lv->lv_name) && JsonText(item, "lv_uuid", &lv->lv_uuid) &&
            JsonSize(item, "lv_size", &lv->lv_size) && JsonInt(item, "is_active", &active) &&
            JsonInt(item, "is_sys", &lv->is_sys) && JsonInt(item, "is_swap", &lv->is_swap) &&
            JsonInt(item, "is_home", &lv->is_home);
  lv->is_active = active != 0;
  return ok;
}

bool ReadVg(const Json::Value& item, BlVG* vg) {
  if (!item.isObject()) return false;
  const Json::Value* pv_list = nullptr;
  const Json::Value* lv_list = nullptr;
  if (!JsonText(item, "vg_name", &vg->vg_name) || !JsonText(item, "vg_uuid", &vg->vg_uuid) ||
      !JsonSize(item, "vg_size", &vg->vg_size) || !JsonSize(item, "vg_free_size", &vg->vg_free_size) ||
      !JsonInt(item, "is_sys_vg", &vg->is_sys_vg) || !JsonList(item, "pv_list", &pv_list) ||
      !JsonList(item, "lv_list", &lv_list)) {
    return false;
  }
  // A null list iterates as empty, so a group saved with no volumes loads with none.
  for (const Json::Value& p : *pv_list) {
    BlPV pv;
    if (!ReadPv(p, vg->vg_name, &pv)) return false;
    vg->pvs.push_back(pv);
  }
  for (const Json::Value& l : *lv_list) {
    BlLV lv;
    if (!ReadLv(l, vg->vg_name, &lv)) return false;
    vg->lvs.push_back(lv);
  }
  return true;
}

// Reads the main element's child `name`, searched from the first child.
std::string XmlChild(BlMarkup& xml, const char* name) {
  // Without this reset, FindElem would search on from the last element it found, and a child that
  // comes before that element would be missed.
  xml.ResetMainPos();
  return xml.FindElem(name) ? xml.GetData() : std::string();
}

int XmlInt(BlMarkup& xml, const char* name) { return BlUtil::BlStringToNum<int>(XmlChild(xml, name)); }

}  // namespace

bool BlLvmManager::SaveToStr(std::string& str) {
  Json::Value root;
  // Starts as null so that an empty manager still writes the "vg_list" key, which LoadFromStr
  // requires.
  root["vg_list"] = Json::Value(Json::nullValue);
  for (const BlVG& vg : _volume_groups) {
    Json::Value v;
    v["vg_name"] = vg.vg_name;
    v["vg_uuid"] = vg.vg_uuid;
    v["vg_size"] = SizeText(vg.vg_size);
    v["vg_free_size"] = SizeText(vg.vg_free_size);
    v["is_sys_vg"] = vg.is_sys_vg;
    v["pv_list"] = Json::Value(Json::nullValue);
    v["lv_list"] = Json::Value(Json::nullValue);
    for (const BlPV& pv : vg.pvs) {
      Json::Value p;
      p["pv_name"] = pv.pv_name;
      p["pv_uuid"] = pv.pv_uuid;
      p["pv_size"] = SizeText(pv.pv_size);
      v["pv_list"].append(p);
    }
    for (const BlLV& lv : vg.lvs) {
      Json::Value l;
      l["lv_name"] = lv.lv_name;
      l["lv_uuid"] = lv.lv_uuid;
      l["lv_size"] = SizeText(lv.lv_size);
      // Written as a JSON boolean; JsonInt reads it back as 1 or 0.
      l["is_active"] = lv.is_active;
      l["is_sys"] = lv.is_sys;
      l["is_swap"] = lv.is_swap;
      l["is_home"] = lv.is_home;
      v["lv_list"].append(l);
    }
    root["vg_list"].append(v);
  }
  str = BlJson::StyledString(root);
  return true;
}

bool BlLvmManager::LoadFromStr(const char* str) {
  // Cleared first; if a later group is refused, the groups read before it stay in the list while
  // the call returns false.
  _volume_groups.clear();
  if (str == nullptr) return false;
  std::string text(str);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // The reader throws on some texts (nesting beyond its limit): a text it
  // refuses loads nothing.
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  const Json::Value* vg_list = nullptr;
  // Any root that is not an object, such as an array or a bare value, is refused before its
  // members are looked up.
  if (!root.isObject() || !JsonList(root, "vg_list", &vg_list)) return false;
  for (const Json::Value& item : *vg_list) {
    BlVG vg;
    if (!ReadVg(item, &vg)) return false;
    _volume_groups.push_back(vg);
  }
  return true;
}

bool BlLvmManager::SaveToFile(const char* file_name) {
  if (file_name == nullptr) return false;
  BlMarkup xml;
  xml.AddElem("vg_list");
  xml.IntoElem();
  for (const BlVG& vg : _volume_groups) {
    xml.AddElem("vg_info");
    xml.IntoElem();
    xml.AddElem("vg_name", vg.vg_name);
    xml.AddElem("vg_uuid", vg.vg_uuid);
    xml.AddElem("vg_size", SizeText(vg.vg_size));
    xml.AddElem("vg_free_size", SizeText(vg.vg_free_size));
    xml.AddElem("is_sys_vg", vg.is_sys_vg);
    xml.AddElem("pv_list");
    xml.IntoElem();
    for (const BlPV& pv : vg.pvs) {
      xml.AddElem("pv_info");
      xml.IntoElem();
      xml.AddElem("pv_name", pv.pv_name);
      xml.AddElem("pv_uuid", pv.pv_uuid);
      xml.AddElem("pv_size", SizeText(pv.pv_size));
      xml.OutOfElem();
    }
    xml.OutOfElem();
    xml.AddElem("lv_list");
    xml.IntoElem();
    for (const BlLV& lv : vg.lvs) {
      xml.AddElem("lv_info");
      xml.IntoElem();
      xml.AddElem("lv_name", lv.lv_name);
      xml.AddElem("lv_uuid", lv.lv_uuid);
      xml.AddElem("lv_size", SizeText(lv.lv_size));
      // In XML the flag is written as 1 or 0, and XmlInt reads it back as a number.
      xml.AddElem("is_active", lv.is_active ? 1 : 0);
      xml.AddElem("is_sys", lv.is_sys);
      xml.AddElem("is_swap", lv.is_swap);
      xml.AddElem("is_home", lv.is_home);
      xml.OutOfElem();
    }
    // The first call closes lv_list and the second closes vg_info, so the next group is added as a
    // sibling under vg_list.
    xml.OutOfElem();
    xml.OutOfElem();
  }
  return xml.Save(file_name);
}

bool BlLvmManager::LoadFromFile(const char* file_name) {
  BlMarkup xml;
  // Unlike LoadFromStr, this does not clear the list: groups read here are appended to those
  // already held.
  if (file_name == nullptr || !xml.Load(file_name)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Load xml[%s] failed.", file_name ? file_name : "");
    return false;
  }
  // A file without a vg_list element, or one that is empty, counts as loaded and adds nothing.
  if (!xml.FindElem("vg_list") || !xml.IntoElem()) return true;
  while (xml.FindElem("vg_info")) {
    BlVG vg;
    xml.IntoElem();
    vg.vg_name = XmlChild(xml, "vg_name");
    vg.vg_uuid = XmlChild(xml, "vg_uuid");
    vg.vg_size = SizeOf(XmlChild(xml, "vg_size"));
    vg.vg_free_size = SizeOf(XmlChild(xml, "vg_free_size"));
    vg.is_sys_vg = XmlInt(xml, "is_sys_vg");
    // XmlChild left the position at is_sys_vg, so the search for pv_list starts again from the
    // first child.
    xml.ResetMainPos();
    if (xml.FindElem("pv_list") && xml.IntoElem()) {
      while (xml.FindElem("pv_info")) {
        BlPV pv;
        xml.IntoElem();
        pv.pv_name = XmlChild(xml, "pv_name");
        pv.pv_uuid = XmlChild(xml, "pv_uuid");
        // Searched on from "pv_uuid", not from the first child.
        if (xml.FindElem("pv_size")) pv.pv_size = SizeOf(xml.GetData());
        pv.vg_name = vg.vg_name;
        // Returning to the pv_list level lets the next FindElem("pv_info") find the next sibling.
        xml.OutOfElem();
        vg.pvs.push_back(pv);
      }
      xml.OutOfElem();
    }
    // The reset means lv_list is found whether it comes before or after pv_list.
    xml.ResetMainPos();
    if (xml.FindElem("lv_list") && xml.IntoElem()) {
      while (xml.FindElem("lv_info")) {
        BlLV lv;
        xml.IntoElem();
        lv.lv_name = XmlChild(xml, "lv_name");
        lv.lv_uuid = XmlChild(xml, "lv_uuid");
        lv.lv_size = SizeOf(XmlChild(xml, "lv_size"));
        lv.is_active = XmlInt(xml, "is_active") != 0;
        lv.is_sys = XmlInt(xml, "is_sys");
        lv.is_swap = XmlInt(xml, "is_swap");
        lv.is_home = XmlInt(xml, "is_home");
        lv.vg_name = vg.vg_name;
        xml.OutOfElem();
        vg.lvs.push_back(lv);
      }
      xml.OutOfElem();
    }
    // Back at the vg_list level, so the loop's FindElem moves on to the next vg_info.
    xml.OutOfElem();
    _volume_groups.push_back(vg);
  }
  return true;
}

}  // namespace bl
