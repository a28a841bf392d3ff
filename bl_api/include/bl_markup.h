// An XML document walked and built with a cursor, over tinyxml2.
//
// bl::BlMarkup owns one document and a position in it: the parent level (the
// document itself at first) and the main position, one element among that level's
// children, or none (before the first child). FindElem moves the main position to
// the next sibling of that name, IntoElem makes the main element the parent level,
// OutOfElem returns to the level above with the former parent as main position, and
// AddElem inserts a new element after the main position and makes it the main one.
// Parsing and writing are the library's; element texts are escaped here so that
// they read back whole (a carriage return and a text of blanks only go as
// character references). A file is replaced whole through a temporary file, so a
// failed save leaves the old one as it was.
//
// One object is used by one thread at a time. Failures are false results (a file
// that cannot be read, parsed or written; a value the format cannot hold; a move
// that has nowhere to go, which leaves the position as it was); nothing throws.
#pragma once

#include <memory>
#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
class XMLNode;
}  // namespace tinyxml2

namespace bl {

class BlMarkup {
 public:
  // An empty document, positioned at its top level.
  BlMarkup();
  ~BlMarkup();
  BlMarkup(const BlMarkup&) = delete;
  BlMarkup& operator=(const BlMarkup&) = delete;

  // Replaces the document by the file's and goes to its top level. On failure
  // the document is empty.
  bool Load(const std::string& file_name);
  // Writes the document (with an XML declaration) in place of the file, which
  // keeps its mode and owner (0644 for a new one). Refused, with the file left
  // alone, once AddElem has turned a value down or when a loaded text holds a
  // character the format cannot hold.
  bool Save(const std::string& file_name);

  // The next element named `name` after the main position (from the first child
  // when there is none) at the current level becomes the main position.
  bool FindElem(const std::string& name);
  bool IntoElem();
  bool OutOfElem();
  // Back to before the first child of the current level.
  void ResetMainPos();
  // The text of the main element; empty when there is none or it has no text.
  std::string GetData() const;

  // A new element with the text (or the decimal number) after the main position,
  // or at the end of the level when there is none. The document level takes only
  // one element. A text holding a control character that XML cannot carry (a NUL,
  // anything below a blank but tab, line feed and carriage return) is refused: no
  // element is added and the document can no longer be saved.
  bool AddElem(const std::string& name, const std::string& data = std::string());
  bool AddElem(const std::string& name, int data);

 private:
  std::unique_ptr<tinyxml2::XMLDocument> _doc;
  tinyxml2::XMLNode* _parent;
  tinyxml2::XMLElement* _main;
  // AddElem turned a value down since the document was started or loaded.
  bool _refused_value;
};

}  // namespace bl
