/*
 * Checks that the domain's value types keep their text or number unchanged and stay distinct from
 * one another. The identifier types are compared pair by pair at compile time, so a conversion
 * between two kinds breaks the build rather than a test run. The remaining tests cover verbatim
 * storage, comparison and streaming at run time, and the variant names and order behind RefLink.
 */
#include "notebook_model/notebook_model.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>

namespace notebook_model {
namespace {

using AllIds = std::tuple<WorkspaceId, PageId, BlockId, AssetId, AssetVersionId, TaskId>;

// No identifier type converts into, or can be built from, another one; none is built implicitly from text.
template <std::size_t I, std::size_t J>
constexpr bool distinct_pair() {
  using A = std::tuple_element_t<I, AllIds>;
  using B = std::tuple_element_t<J, AllIds>;
  // A type paired with itself must skip the other branch, because it is always convertible to
  // itself.
  if constexpr (I == J) {
    return std::is_same_v<A, B>;
  } else {
    // Convertibility covers implicit conversion and constructibility covers explicit construction;
    // both are needed, since an explicit constructor would pass the first check alone.
    return !std::is_same_v<A, B> && !std::is_convertible_v<A, B> && !std::is_constructible_v<B, A>;
  }
}

// Unfolds one flat index into an ordered pair by quotient and remainder: with six types, index 8
// gives 8 / 6 = 1 and 8 % 6 = 2, so PageId is checked against BlockId. Index 13 covers the same
// pair in the opposite direction.
template <std::size_t... I>
constexpr bool all_distinct(std::index_sequence<I...>) {
  constexpr std::size_t n = std::tuple_size_v<AllIds>;
  return ((distinct_pair<I / n, I % n>()) && ...);
}

// Six types squared give 36 indices, so a type added to AllIds is checked against the others
// without further changes here.
static_assert(all_distinct(std::make_index_sequence<std::tuple_size_v<AllIds> * std::tuple_size_v<AllIds>>{}));
static_assert(!std::is_convertible_v<std::string, WorkspaceId>, "text becomes an identifier only explicitly");
static_assert(!std::is_convertible_v<std::string_view, WorkspaceId>, "nor from a borrowed text");
static_assert(std::is_constructible_v<WorkspaceId, std::string>);
static_assert(std::is_constructible_v<WorkspaceId, std::string_view>);
static_assert(std::is_constructible_v<notebook_model::Timestamp, std::string_view>);

TEST(IdentifierTest, KeepsTextVerbatim) {
  const struct {
    const char* reason;
    // A std::string rather than a C string, so that a case can carry a NUL byte: the last one is
    // built with an explicit length of 5.
    std::string text;
  } cases[] = {
      {"ordinary identifier", "ws_demo"},
      {"surrounding spaces are kept", " ws_1 "},
      {"empty text is accepted", ""},
      {"any script and control bytes", std::string("页\t\0x", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const WorkspaceId workspace(c.text);
    EXPECT_EQ(workspace.as_str(), c.text);
    EXPECT_EQ(workspace.value, c.text);
    EXPECT_EQ(PageId{c.text}.value, c.text);
    EXPECT_EQ(TaskId(c.text).as_str(), c.text);
    // A borrowed text is copied just as it is, embedded NUL bytes included.
    const std::string_view borrowed = c.text;
    EXPECT_EQ(WorkspaceId(borrowed).value, c.text);
    EXPECT_EQ(notebook_model::Timestamp(borrowed).value, c.text);
  }
}

TEST(IdentifierTest, DefaultIsEmptyAndEqualityComparesText) {
  EXPECT_EQ(BlockId{}.value, "");
  EXPECT_EQ(AssetId("a_1"), AssetId("a_1"));
  EXPECT_NE(AssetId("a_1"), AssetId("a_1 "));
  // The order is that of the text, character by character, so "v10" would also sort before "v2".
  EXPECT_LT(AssetVersionId("v1"), AssetVersionId("v2"));
  std::ostringstream out;
  out << PageId("page_1");
  EXPECT_EQ(out.str(), "page_1");
}

TEST(TimestampTest, KeepsAnyTextUnchecked) {
  // Passes a const char*, the constructor that the identifier test's borrowed and owned texts do
  // not reach.
  for (const char* text : {"2026-04-11T00:00:00Z", "not a time", "", "2026-13-45T99:99:99"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Timestamp(text).value, text);
  }
  EXPECT_EQ(Timestamp("x"), Timestamp("x"));
  EXPECT_NE(Timestamp("x"), Timestamp("y"));
}

TEST(RevisionTest, InitialIsOne) {
  static_assert(Revision::initial().value == 1);
  EXPECT_EQ(Revision::initial(), Revision{1});
  // A default Revision holds 0, so this also keeps the first revision apart from an unset one.
  EXPECT_NE(Revision::initial(), Revision{0});
}

TEST(RefLinkTest, EveryAlternativeNamesItsKindAndText) {
  const struct {
    RefLink link;
    const char* kind;
    const char* text;
  } cases[] = {
      {PageId("page_1"), "Page", "page_1"},     {BlockId("block_1"), "Block", "block_1"},
      {AssetId("asset_1"), "Asset", "asset_1"}, {AssetVersionId("asset_1@2"), "AssetVersion", "asset_1@2"},
      {TaskId("task_1"), "Task", "task_1"},     {External{"workspace:ws_1"}, "External", "workspace:ws_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // kind_of picks the name by the variant's index and text_of visits the held value, so each row
    // checks both against the same alternative.
    EXPECT_EQ(kind_of(c.link), c.kind);
    EXPECT_EQ(text_of(c.link), c.text);
    EXPECT_EQ(to_string(c.link), std::string(c.kind) + "(" + c.text + ")");
  }
}

TEST(RefLinkTest, AlternativesKeepDeclarationOrder) {
  // Positions matter because kind_of indexes its name table with link.index(); moving an
  // alternative without its name would mislabel links.
  static_assert(std::is_same_v<std::variant_alternative_t<0, RefLink>, PageId>);
  static_assert(std::is_same_v<std::variant_alternative_t<4, RefLink>, TaskId>);
  static_assert(std::is_same_v<std::variant_alternative_t<5, RefLink>, External>);
  // Same text under different kinds is a different link.
  EXPECT_NE(RefLink(PageId("x")), RefLink(BlockId("x")));
  EXPECT_EQ(RefLink(External{"x"}), RefLink(External{"x"}));
}

}  // namespace
}  // namespace notebook_model
