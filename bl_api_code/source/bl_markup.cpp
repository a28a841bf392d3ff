#include "bl_markup.h"

#include <tinyxml2.h>

#include <cstdio>

#include "bl_file.h"
#include "bl_util.h"

namespace bl {

namespace {

// Mode of a list file that does not exist yet; an existing one keeps its own.
const mode_t kNewFileMode = 0644;

// XML 1.0 holds no C0 control character but tab, line feed and carriage return,
// neither as such nor as a character reference.
bool HoldsUnwritable(const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Element text as written: the markup characters escaped, and what a reader would
// change written as character references. A reader turns a carriage return into a
// line feed and drops a text made only of blanks, so those go as references.
std::string EscapeText(const std::string& text) {
  bool blanks_only = true;
  for (char c : text) blanks_only = blanks_only && IsBlank(c);
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      case ' ': out += blanks_only ? "&#32;" : " "; break;
      case '\t': out += blanks_only ? "&#9;" : "\t"; break;
      case '\n': out += blanks_only ? "&#10;" : "\n"; break;
      default: out += c;
    }
  }
  return out;
}

// The library's printer with element texts escaped as above. A text the format
// cannot hold stops the printing and is reported.
class TextKeepingPrinter : public tinyxml2::XMLPrinter {
 public:
  TextKeepingPrinter() : tinyxml2::XMLPrinter(nullptr, false) {}

  bool Visit(const tinyxml2::XMLText& text) override {
    if (text.CData()) return tinyxml2::XMLPrinter::Visit(text);
    const std::string value = text.Value();
    if (HoldsUnwritable(value.data(), value.size())) {
      _refused = true;
      return false;
    }
    // An empty text seals an open element and keeps its closing tag on this line.
    PushText("", false);
    const std::string escaped = EscapeText(value);
    Write(escaped.data(), escaped.size());
    return true;
  }

  bool Refused() const { return _refused; }

 private:
  bool _refused = false;
};

}  // namespace

BlMarkup::BlMarkup()
    : _doc(new tinyxml2::XMLDocument()), _parent(_doc.get()), _main(nullptr), _refused_value(false) {}

BlMarkup::~BlMarkup() = default;

bool BlMarkup::Load(const std::string& file_name) {
  _parent = _doc.get();
  _main = nullptr;
  _refused_value = false;
  // A regular file within the read limit only, opened without blocking: a pipe
  // at the path would hold the caller for ever.
  std::string text;
  if (!BlFile::BlFileReadAll(file_name, &text) || _doc->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    _doc->Clear();
    return false;
  }
  return true;
}

bool BlMarkup::Save(const std::string& file_name) {
  if (_refused_value) return false;
  if (_doc->FirstChild() == nullptr || _doc->FirstChild()->ToDeclaration() == nullptr) {
    _doc->InsertFirstChild(_doc->NewDeclaration());
  }
  TextKeepingPrinter printer;
  _doc->Print(&printer);
  if (printer.Refused()) return false;
  // CStrSize counts the terminating NUL.
  const std::string text(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
  return BlFile::BlFileReplace(file_name, text, kNewFileMode);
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
  if (HoldsUnwritable(data.data(), data.size())) {
    // The value cannot be kept whole: the document is not to be saved without it.
    _refused_value = true;
    return false;
  }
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
