#include "core/metadata.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace kx {
namespace {

// Keys in iteration order, as "g:name" or "g#id".
std::vector<std::wstring> Keys(const ImgMetadata& md) {
  std::vector<std::wstring> keys;
  for (const ImgMetadata::Property& p : md) {
    keys.push_back(std::to_wstring(p.group) + (p.name ? L":" + std::wstring(p.name) : L"#" + std::to_wstring(p.id)));
  }
  return keys;
}

int32_t ReadInt(const ImgMetadata& md, uint32_t group, uint32_t id) {
  const auto v = md.Find(group, id);
  if (!v || v->byteLength != 4) return -1;
  int32_t x;
  std::memcpy(&x, v->bytes, 4);
  return x;
}

HRESULT SetInt(ImgMetadata& md, uint32_t group, uint32_t id, int32_t x) {
  return md.SetValue(group, id, 9, &x, sizeof(x));
}

TEST(MetaHash, BucketsOfKnownKeys) {
  struct Case {
    uint32_t group;
    const wchar_t* name;
    uint32_t id;
    uint32_t bucket;
  };
  // (group + 2) mod 11, then (h * 17 + c) mod 11 per character or (h * 17 + id) mod 11.
  const Case cases[] = {
      {0, L"A", 0, 0},         // h = 2; (34 + 65) mod 11 = 0
      {0, L"AB", 0, 0},        // then (0 + 66) mod 11 = 0
      {0, L"Filename", 0, 3},  // after each character: 5 3 5 10 5 6 2 3
      {1, nullptr, 5, 1},      // h = 3; (51 + 5) mod 11 = 1
      {9, nullptr, 0, 0},      // h = 0
      {0, nullptr, 34675, 4},  // h = 2; 34709 mod 11 = 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.group << " " << c.id);
    EXPECT_EQ(c.name ? MetaBucket(c.group, c.name) : MetaBucket(c.group, c.id), c.bucket);
  }
  // The largest group must not overflow on the way: (2^32 + 1) mod 11 = 5.
  EXPECT_EQ(MetaBucket(0xFFFFFFFFu, 0u), (5u * 17u) % 11u);
}

TEST(MetaTypes, ElementSizes) {
  const uint32_t sizes[] = {0, 1, 8, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 1, 8, 8, 8, 16};
  for (uint32_t t = 0; t < std::size(sizes); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(MetaElementSize(t), sizes[t]);
  }
  EXPECT_EQ(MetaElementSize(18), sizeof(ImgMetadata));
  EXPECT_EQ(MetaElementSize(19), 0u);
}

TEST(MetaNames, OnlyVisibleCharacters) {
  struct Case {
    const wchar_t* name;
    HRESULT hr;
  };
  const Case cases[] = {
      {L"Filename", S_OK},
      {L"a.b-c_d/1", S_OK},
      {L"", S_OK},
      {L"File name", E_META_BAD_NAME},
      {L"tab\there", E_META_BAD_NAME},
      {L"nl\n", E_META_BAD_NAME},
      {L"\x7f", E_META_BAD_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "name #" << (&c - cases));
    ImgMetadata md;
    const uint8_t byte = 1;
    EXPECT_EQ(md.SetValue(0, c.name, 1, &byte, 1), c.hr);
    EXPECT_EQ(md.Count(), c.hr == S_OK ? 1u : 0u);
    EXPECT_EQ(md.SetNested(0, c.name, nullptr, 0), c.hr);
  }
  ImgMetadata md;
  EXPECT_EQ(md.SetValue(0, static_cast<const wchar_t*>(nullptr), 1, "x", 1), E_POINTER);
}

// Letters of every script are visible, spaces and controls of every script are not, and the
// answer does not change with the locale the host program sets.
TEST(MetaNames, SameRuleInEveryLocale) {
  struct Case {
    std::wstring name;
    HRESULT hr;
  };
  const Case cases[] = {
      {L"caf\u00E9", S_OK},
      {L"\u753B\u50CF\u540D", S_OK},            // CJK ideographs
      {L"Gr\u00F6\u00DFe_\u03B1\u0416", S_OK},  // Latin, Greek, Cyrillic
      {L"\u00A9\u20AC\U0001F600", S_OK},        // symbols, one beyond the 16-bit range
      {L"e\u0301", S_OK},                       // a combining accent
      {L"no\u00A0break", E_META_BAD_NAME},
      {L"ideographic\u3000space", E_META_BAD_NAME},
      {L"thin\u2009space", E_META_BAD_NAME},
      {L"line\u2028sep", E_META_BAD_NAME},
      {L"next\u0085line", E_META_BAD_NAME},  // a C1 control
      {std::wstring(L"lone") + static_cast<wchar_t>(0xD800), E_META_BAD_NAME},
  };
  const std::string before = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8", ""}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;  // not installed here
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "locale \"" << locale << "\" case #" << (&c - cases));
      EXPECT_EQ(ValidateMetaName(c.name.c_str()), c.hr);
      ImgMetadata md;
      const uint8_t byte = 1;
      EXPECT_EQ(md.SetValue(0, c.name.c_str(), 1, &byte, 1), c.hr);
    }
  }
  std::setlocale(LC_ALL, before.c_str());
}

TEST(MetaValues, BadArgumentsLeaveTheSetAlone) {
  ImgMetadata md;
  ASSERT_EQ(SetInt(md, 0, 1, 7), S_OK);
  EXPECT_EQ(md.SetValue(0, 2u, 0, "x", 1), E_INVALIDARG);
  EXPECT_EQ(md.SetValue(0, 2u, 19, "x", 1), E_INVALIDARG);
  EXPECT_EQ(md.SetValue(0, 2u, kMetaTypeNested, "x", 1), E_INVALIDARG);
  EXPECT_EQ(md.SetValue(0, 2u, 1, nullptr, 4), E_POINTER);
  EXPECT_EQ(md.Count(), 1u);
  EXPECT_EQ(ReadInt(md, 0, 1), 7);
}

TEST(MetaValues, StoresCopiesAndArrays) {
  ImgMetadata md;
  uint16_t shorts[3] = {1, 2, 3};
  ASSERT_EQ(md.SetValue(4, 270u, 3, shorts, sizeof(shorts)), S_OK);
  shorts[0] = 99;  // the set holds its own copy
  const auto v = md.Find(4, 270u);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, 3u);
  EXPECT_EQ(v->byteLength, 6u);
  EXPECT_EQ(v->Count(), 3u);
  EXPECT_EQ(static_cast<const uint16_t*>(v->bytes)[0], 1);
  EXPECT_EQ(v->Nested(), nullptr);

  ASSERT_EQ(md.SetValue(0, L"Empty", 7, nullptr, 0), S_OK);
  const auto e = md.Find(0, L"Empty");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->byteLength, 0u);
  EXPECT_EQ(e->Count(), 0u);
}

TEST(MetaKeys, GroupNameAndIdAreDistinctKeys) {
  ImgMetadata md;
  ASSERT_EQ(SetInt(md, 0, 10, 1), S_OK);
  ASSERT_EQ(SetInt(md, 1, 10, 2), S_OK);  // same id, other group
  const int32_t three = 3;
  ASSERT_EQ(md.SetValue(0, L"10", 9, &three, 4), S_OK);      // a name is never an id
  ASSERT_EQ(md.SetValue(0, kMetaNoId, 9, &three, 4), S_OK);  // nor is the named entries' id
  EXPECT_EQ(md.Count(), 4u);
  EXPECT_EQ(ReadInt(md, 0, 10), 1);
  EXPECT_EQ(ReadInt(md, 1, 10), 2);
  EXPECT_FALSE(md.Find(2, 10u).has_value());
  EXPECT_FALSE(md.Find(1, L"10").has_value());
  EXPECT_FALSE(md.Find(0, static_cast<const wchar_t*>(nullptr)).has_value());
  for (const ImgMetadata::Property& p : md) {
    if (p.name) {
      EXPECT_EQ(p.id, kMetaNoId);
    }
  }
}

TEST(MetaKeys, ManyKeysAllFoundAfterChainCollisions) {
  ImgMetadata md;
  for (uint32_t id = 0; id < 200; ++id) ASSERT_EQ(SetInt(md, id % 3, id, static_cast<int32_t>(id * 7)), S_OK);
  EXPECT_EQ(md.Count(), 200u);
  for (uint32_t id = 0; id < 200; ++id) EXPECT_EQ(ReadInt(md, id % 3, id), static_cast<int32_t>(id * 7)) << id;
  uint32_t expectId = 0;
  for (const ImgMetadata::Property& p : md) EXPECT_EQ(p.id, expectId++);
}

TEST(MetaOrder, OldestFirstAndReplaceKeepsPlace) {
  ImgMetadata md;
  ASSERT_EQ(SetInt(md, 0, 5, 1), S_OK);
  ASSERT_EQ(md.SetValue(0, L"Filename", 8, L"a", 2), S_OK);
  ASSERT_EQ(SetInt(md, 2, 7, 1), S_OK);
  ASSERT_EQ(SetInt(md, 0, 5, 42), S_OK);  // replaces, keeps its place
  EXPECT_EQ(md.Count(), 3u);
  EXPECT_EQ(ReadInt(md, 0, 5), 42);
  EXPECT_EQ(Keys(md), (std::vector<std::wstring>{L"0#5", L"0:Filename", L"2#7"}));
}

TEST(MetaCopyOnWrite, ChangingOneOfTwoSharingSetsLeavesTheOther) {
  ImgMetadata a;
  ASSERT_EQ(SetInt(a, 0, 1, 10), S_OK);
  ASSERT_EQ(SetInt(a, 0, 2, 20), S_OK);
  ImgMetadata b;
  b = a;
  EXPECT_TRUE(b.SharesEntriesWith(a));

  // Replace in b, then add to b, then change a: each change is seen only by the set changed.
  ASSERT_EQ(SetInt(b, 0, 1, 11), S_OK);
  EXPECT_FALSE(b.SharesEntriesWith(a));
  EXPECT_EQ(ReadInt(a, 0, 1), 10);
  EXPECT_EQ(ReadInt(b, 0, 1), 11);
  ASSERT_EQ(SetInt(b, 0, 3, 30), S_OK);
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_EQ(b.Count(), 3u);
  ASSERT_EQ(SetInt(a, 0, 2, 21), S_OK);
  EXPECT_EQ(ReadInt(b, 0, 2), 20);
  EXPECT_EQ(Keys(b), (std::vector<std::wstring>{L"0#1", L"0#2", L"0#3"}));

  // A copy shares until cleared; clearing one leaves the other whole.
  ImgMetadata c(a);
  EXPECT_TRUE(c.SharesEntriesWith(a));
  c.Clear();
  EXPECT_EQ(c.Count(), 0u);
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_EQ(ReadInt(a, 0, 1), 10);

  // Moving hands the entries over.
  ImgMetadata d(std::move(a));
  EXPECT_EQ(a.Count(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(ReadInt(d, 0, 2), 21);
}

TEST(MetaNested, ArraysOfSetsAreDeepCopies) {
  ImgMetadata inner[2];
  ASSERT_EQ(SetInt(inner[0], 0, 1, 100), S_OK);
  ASSERT_EQ(SetInt(inner[1], 0, 1, 200), S_OK);
  ImgMetadata md;
  ASSERT_EQ(md.SetNested(0, L"Frames", inner, 2), S_OK);
  ASSERT_EQ(SetInt(inner[0], 0, 1, 101), S_OK);  // changing the source afterwards

  auto v = md.Find(0, L"Frames");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, kMetaTypeNested);
  ASSERT_EQ(v->Count(), 2u);
  ASSERT_NE(v->Nested(), nullptr);
  EXPECT_EQ(ReadInt(v->Nested()[0], 0, 1), 100);
  EXPECT_EQ(ReadInt(v->Nested()[1], 0, 1), 200);
  EXPECT_FALSE(v->Nested()[0].SharesEntriesWith(inner[0]));

  // A set two levels deep survives the outer set being copied and changed.
  ImgMetadata outer;
  ASSERT_EQ(outer.SetNested(1, 50u, &md, 1), S_OK);
  ImgMetadata copy(outer);
  ASSERT_EQ(SetInt(copy, 0, 9, 9), S_OK);  // deep copy of outer's entries, nested ones too
  const auto deep = copy.Find(1, 50u);
  ASSERT_TRUE(deep.has_value());
  const auto frames = deep->Nested()[0].Find(0, L"Frames");
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(ReadInt(frames->Nested()[1], 0, 1), 200);

  // Replacing a nested value with one taken from the set itself.
  ASSERT_EQ(outer.SetNested(1, 50u, outer.Find(1, 50u)->Nested(), 1), S_OK);
  EXPECT_EQ(ReadInt(outer.Find(1, 50u)->Nested()[0].Find(0, L"Frames")->Nested()[0], 0, 1), 100);
}

TEST(MetaAddAll, OldestFirstReplacingSameKeys) {
  ImgMetadata mine;
  ASSERT_EQ(SetInt(mine, 0, 1, 1), S_OK);
  ASSERT_EQ(SetInt(mine, 0, 2, 2), S_OK);
  ImgMetadata theirs;
  ASSERT_EQ(SetInt(theirs, 0, 3, 30), S_OK);
  ASSERT_EQ(SetInt(theirs, 0, 2, 20), S_OK);
  ImgMetadata inner;
  ASSERT_EQ(SetInt(inner, 0, 1, 5), S_OK);
  ASSERT_EQ(theirs.SetNested(0, L"Sub", &inner, 1), S_OK);

  ASSERT_EQ(mine.AddAll(theirs), S_OK);
  EXPECT_EQ(Keys(mine), (std::vector<std::wstring>{L"0#1", L"0#2", L"0#3", L"0:Sub"}));
  EXPECT_EQ(ReadInt(mine, 0, 2), 20);
  EXPECT_EQ(ReadInt(mine.Find(0, L"Sub")->Nested()[0], 0, 1), 5);
  EXPECT_EQ(Keys(theirs), (std::vector<std::wstring>{L"0#3", L"0#2", L"0:Sub"}));

  // Into an empty set: shares, same order.
  ImgMetadata empty;
  ASSERT_EQ(empty.AddAll(theirs), S_OK);
  EXPECT_TRUE(empty.SharesEntriesWith(theirs));
  EXPECT_EQ(Keys(empty), Keys(theirs));
  ASSERT_EQ(mine.AddAll(mine), S_OK);
  EXPECT_EQ(mine.Count(), 4u);
}

}  // namespace
}  // namespace kx
