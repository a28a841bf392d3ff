#include "bl_markup.h"

#include <tinyxml2.h>

#include <cstdio>

#include "bl_util.h"

namespace bl {

BlMarkup::BlMarkup() : _doc(new tinyxml2::XMLDocument()), _parent(_doc.get()), _main(nullptr) {}

BlMarkup::~BlMarkup() = default;

bool BlMarkup::Load(const std::string& file_name) {
  _parent = _doc.get();
  _main = nullptr;
  // Opened here so that the descriptor is close-on-exec.
  FILE* file = std::fopen(file_name.c_str(), "rbe");
  if (file == nullptr) {
    _doc->Clear();
    return false;
  }
  tinyxml2::XMLError rc = _doc->LoadFile(file);
  std::fclose(file);
  if (rc != tinyxml2::XML_SUCCESS) {
    _doc->Clear();
    return false;
  }
  return true;
}

bool BlMarkup::Save(const std::string& file_name) {
  if (_doc->FirstChild() == nullptr || _doc->FirstChild()->ToDeclaration() == nullptr) {
    _doc->InsertFirstChild(_doc->NewDeclaration());
  }
  FILE* file = std::fopen(file_name.c_str(), "wbe");
  if (file == nullptr) return false;
  bool ok = _doc->SaveFile(file) == tinyxml2::XML_SUCCESS;
  // A full disk shows only when the buffered text is written out.
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

bool BlMarkup::FindElem(const std::string& name) {
  tinyxml2::XMLElement* e = _main != nullptr ? _main->NextSiblingElement(name.c_str())
                                             : _parent->FirstChildElement(name.c_str());
  if (e == nullptr) return false;
  _main = e;
  return true;
}

bool BlMarkup::IntoElem() {
  if (_main == nullptr) return false;
  _parent = _main;
  _main = nullptr;
  return true;
}

bool BlMarkup::OutOfElem() {
  tinyxml2::XMLElement* parent = _parent->ToElement();
  if (parent == nullptr) return false;
  _main = parent;
  _parent = parent->Parent();
  return true;
}

void BlMarkup::ResetMainPos() { _main = nullptr; }

std::string BlMarkup::GetData() const {
  if (_main == nullptr) return std::string();
  const char* text = _main->GetText();
  return text != nullptr ? std::string(text) : std::string();
}

bool BlMarkup::AddElem(const std::string& name, const std::string& data) {
  if (name.empty()) return false;
  if (_parent == _doc.get() && _doc->RootElement() != nullptr) return false;
  tinyxml2::XMLElement* e = _doc->NewElement(name.c_str());
  if (!data.empty()) e->SetText(data.c_str());
  if (_main != nullptr) {
    _parent->InsertAfterChild(_main, e);
  } else {
    _parent->InsertEndChild(e);
  }
  _main = e;
  return true;
}

bool BlMarkup::AddElem(const std::string& name, int data) { return AddElem(name, BlUtil::BlNumToString(data)); }

}  // namespace bl
