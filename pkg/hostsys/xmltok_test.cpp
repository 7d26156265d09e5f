#include "pkg/hostsys/xmltok.h"

#include <gtest/gtest.h>

#include "pkg/hostsys/htmlentities.h"

namespace mossgate::hostsys {
namespace {

// The tokens of a document in a short form: <name a=v>, </name>, "text", !comment,
// ?target, !directive; or the error.
std::string tokens(std::string_view doc, bool html = true) {
  XMLTokenizer tok(doc, html);
  std::string out;
  while (true) {
    auto t = tok.next();
    if (!t) return out + "ERR " + t.error();
    if (!*t) return out;
    const XMLToken& k = **t;
    switch (k.kind) {
      case XMLTokenKind::StartElement:
        out += "<" + k.name;
        for (const auto& a : k.attrs) out += " " + a.name + "=" + a.value;
        out += ">";
        break;
      case XMLTokenKind::EndElement:
        out += "</" + k.name + ">";
        break;
      case XMLTokenKind::CharData:
        out += "\"" + k.text + "\"";
        break;
      case XMLTokenKind::Comment:
        out += "!-" + k.text;
        break;
      case XMLTokenKind::ProcInst:
        out += "?" + k.name + "(" + k.text + ")";
        break;
      case XMLTokenKind::Directive:
        out += "!" + k.text;
        break;
    }
    out += "|";
  }
}

TEST(XMLTokenizer, ReadsADocument) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version='1.0'><dict><!-- note --><key>a&amp;b</key><true/>"
      "<string><![CDATA[<raw> &amp;]]></string></dict></plist>";
  EXPECT_EQ(tokens(doc),
            "?xml(version=\"1.0\" encoding=\"UTF-8\")|\"\n\"|"
            "!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"|"
            "\"\n\"|<plist version=1.0>|<dict>|!- note |<key>|\"a&b\"|</key>|<true>|</true>|"
            "<string>|\"<raw> &amp;\"|</string>|</dict>|</plist>|");
}

TEST(XMLTokenizer, EntitiesAndLineEnds) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"<a>&lt;&gt;&amp;&apos;&quot;</a>", "<>&'\""},
      {"<a>&eacute;&Eacute;&nbsp;&hellip;&euro;</a>", "\u00e9\u00c9\u00a0\u2026\u20ac"},
      {"<a>&#233;&#xE9;&#x1F600;</a>", "\u00e9\u00e9\U0001F600"},
      {"<a>x\r\ny\rz</a>", "x\ny\nz"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.in), std::string("<a>|\"") + c.want + "\"|</a>|") << c.in;
  // Attribute values take entities too.
  EXPECT_EQ(tokens("<a k=\"&eacute;&#65;\"/>"), "<a k=\u00e9A>|</a>|");
}

TEST(XMLTokenizer, StrictErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"<a>&bogus;</a>", "XML syntax error on line 1: invalid character entity &bogus;"},
      {"<a>&amp</a>", "XML syntax error on line 1: invalid character entity &amp (no semicolon)"},
      {"<a>&#xD800;</a>", "XML syntax error on line 1: invalid character entity &#xD800;"},
      {"<a>&#1;</a>", "XML syntax error on line 1: invalid character entity &#1;"},
      {"<a>\n</b>", "XML syntax error on line 2: element <a> closed by </b>"},
      {"</a>", "XML syntax error on line 1: unexpected end element </a>"},
      {"<a>", "XML syntax error on line 1: unexpected EOF"},
      {"<a><b></b>", "XML syntax error on line 1: unexpected EOF"},
      {"<a k=v/>", "XML syntax error on line 1: unquoted or missing attribute value in element"},
      {"<a k/>", "XML syntax error on line 1: attribute name without = in element"},
      {"<a k=\"<\"/>", "XML syntax error on line 1: unescaped < inside quoted string"},
      {"<a>\xff</a>", "XML syntax error on line 1: invalid UTF-8"},
      {"<a>\x01</a>", "XML syntax error on line 1: illegal character code U+0001"},
      {"<a><!-- a -- b --></a>", "XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"<a>]]></a>", "XML syntax error on line 1: unescaped ]]> not in CDATA section"},
      {"<1a/>", "XML syntax error on line 1: expected element name after <"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
       "XML syntax error on line 1: xml: encoding \"ISO-8859-1\" declared but Decoder.CharsetReader is nil"},
      {"<a><![CDATA[x</a>", "XML syntax error on line 1: unexpected EOF"},
  };
  for (const auto& c : cases) {
    const std::string got = tokens(c.in);
    EXPECT_EQ(got.substr(got.find("ERR ") == std::string::npos ? 0 : got.find("ERR ") + 4), c.err) << c.in;
  }
  // HTML names are XML errors when they are not enabled.
  EXPECT_EQ(tokens("<a>&eacute;</a>", false), "<a>|ERR XML syntax error on line 1: invalid character entity &eacute;");
}

TEST(XMLTokenizer, ErrorsStick) {
  XMLTokenizer tok("<a>&x;</a>");
  ASSERT_TRUE(tok.next());
  const auto first = tok.next();
  ASSERT_FALSE(first);
  const auto again = tok.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(first.error(), again.error());
}

TEST(HTMLEntities, TableIsSortedAndComplete) {
  EXPECT_EQ(kHTMLEntities.size(), 253u);
  for (std::size_t i = 1; i < kHTMLEntities.size(); ++i)
    EXPECT_LT(kHTMLEntities[i - 1].name, kHTMLEntities[i].name);
  EXPECT_EQ(lookupHTMLEntity("eacute"), U'\u00e9');
  EXPECT_EQ(lookupHTMLEntity("Aacute"), U'\u00c1');
  EXPECT_EQ(lookupHTMLEntity("apos"), U'\'');
  EXPECT_EQ(lookupHTMLEntity("zwnj"), U'\u200c');
  EXPECT_EQ(lookupHTMLEntity("EACUTE"), std::nullopt);
}

}  // namespace
}  // namespace mossgate::hostsys
