/*
 * Checks the general state category: which text it gives for a state value, and that states built
 * by separate calls point at one category object. Codes match exactly, so 299999 or 300001 gets
 * the fallback text rather than that of its neighbour 300000.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/nyr_state.h"

TEST(NyrState, CategoryTexts) {
  const NyrStateCategory* cat = NyrGeneralStateCategory();
  EXPECT_STREQ(cat->name(), "General");
  struct Case { int value; const char* text; };
  const Case cases[] = {
      {100000, "OK"}, {200000, "Warning"}, {300000, "Fault"}, {400000, "Critical fault"},
      {0, "(unrecognized)"}, {-1, "(unrecognized)"}, {299999, "(unrecognized)"},
      {100001, "(unrecognized)"}, {300001, "(unrecognized)"}, {500000, "(unrecognized)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(cat->message(c.value), c.text) << c.value;
}

TEST(NyrState, MadeStatesShareOneCategoryAndAgreeOnTests) {
  NyrSt fault = _MakeNyrState(kGeneralFault);
  NyrSt ok = _MakeNyrState(kGeneralOK);
  EXPECT_EQ(fault.value, 300000);
  EXPECT_EQ(fault.category, ok.category);
  EXPECT_EQ(fault.category, NyrGeneralStateCategory());
  EXPECT_TRUE(fault.value >= 300000 && fault.value != 100000);
  EXPECT_TRUE(ok.value == 100000 && ok.value < 300000);
  // A default state holds 0, which is no known code, yet its category pointer must already be
  // usable for a lookup.
  NyrSt dflt;
  EXPECT_EQ(dflt.value, 0);
  EXPECT_STREQ(dflt.category->message(dflt.value), "(unrecognized)");
}
