// A strict XML tokenizer over a byte buffer: start and end elements, character data,
// comments, processing instructions and directives, one at a time, as Go's encoding/xml
// decoder reads them in strict mode.
//
// Strict means: every end element closes the innermost open element; attribute values
// are quoted; "&" starts an entity that must be known (XML's five, "&#NN;", "&#xHH;" and,
// when enabled, the named HTML 4 entities); the input is valid UTF-8 of XML characters;
// "--" never appears inside a comment; an input ending inside an element or markup is an
// error. Character data has entities and CDATA sections resolved and line ends ("\r\n",
// "\r") read as "\n". Element and attribute names are kept whole (a prefix stays part of
// the name). Errors read "XML syntax error on line N: <what>"; after an error every
// further call returns it again.
//
// One tokenizer reads one buffer, which must outlive it. Not thread-safe; never throws;
// the work is linear in the input and recursion-free.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::hostsys {

enum class XMLTokenKind { StartElement, EndElement, CharData, Comment, ProcInst, Directive };

struct XMLAttr {
  std::string name;
  std::string value;
  bool operator==(const XMLAttr&) const = default;
};

struct XMLToken {
  XMLTokenKind kind = XMLTokenKind::CharData;
  // StartElement, EndElement: the element name; ProcInst: the target.
  std::string name;
  std::vector<XMLAttr> attrs;  // StartElement only
  // CharData: the text; Comment: between "<!--" and "-->"; ProcInst: after the target;
  // Directive: between "<!" and ">".
  std::string text;
};

class XMLTokenizer {
 public:
  // htmlEntities: accept the named HTML 4 entities besides XML's own.
  explicit XMLTokenizer(std::string_view input, bool htmlEntities = true)
      : in_(input), html_(htmlEntities) {}

  // The next token; nullopt at the end of a complete document (every element closed).
  std::expected<std::optional<XMLToken>, std::string> next();

  // The line of the reading position (1-based).
  int line() const { return line_; }

 private:
  std::string syntaxError(std::string_view what);
  bool getc(char& c);
  void ungetc(char c);
  bool readName(std::string& out);
  bool readText(std::string& out, int quote, bool cdata);
  bool space();
  std::expected<std::optional<XMLToken>, std::string> fail(std::string_view what);

  std::string_view in_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool html_;
  std::vector<std::string> stack_;
  bool pendingEnd_ = false;   // a self-closing element's end is due
  std::size_t checkedTo_ = 0;  // bytes before this were checked as characters
  std::string err_;
};

}  // namespace mossgate::hostsys
