#include "html/unescape.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UnescapeTest, DecodesReferencesAsBrowsersDo) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&lt;disk&gt; &quot;C:&quot; &apos;x&apos;", "<disk> \"C:\" 'x'"},
      {"caf&eacute;", "caf\xc3\xa9"},
      {"&Ntilde;and&uacute;", "\xc3\x91" "and\xc3\xba"},
      {"&#38;&#x26;&#X26;", "&&&"},
      {"&#233", "\xc3\xa9"},  // ";" optional for numeric references
      {"&#128512;", "\xf0\x9f\x98\x80"},
      {"&#x80;", "\xe2\x82\xac"},  // C1 references map through Windows-1252
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a&#1;b&#xFFFF;c", "abc"},
      {"&amp", "&"},                      // legacy form without ";"
      {"&ampfoo", "&foo"},                // longest legacy prefix
      {"&notit;", "\xc2\xac" "it;"},     // "&not" is legacy, "&notit;" is no reference
      {"&notin;", "\xe2\x88\x89"},
      {"&nosuch; & &; &# &#x; &", "&nosuch; & &; &# &#x; &"},
      {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},  // two code points
      {"&amp;amp;", "&amp;"},             // decoded once only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html::unescape(c.in), c.out) << "input: " << c.in;
  }
}

}  // namespace
