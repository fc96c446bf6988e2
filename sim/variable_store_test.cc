#include "sim/variable_store.h"

#include <gtest/gtest.h>

#include "sim/platform_error.h"

namespace sim {
namespace {

constexpr pei::Guid kVendor = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr pei::Guid kOther = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xAA}};

TEST(VariableStore, VariablesAreFoundByNameAndVendorAndReplacedWhole) {
  VariableStore store;
  store.Set("Setup", kVendor, {1, 2, 3});
  store.Set("Setup", kOther, {9});
  store.Set("Setup", kVendor, {4});
  const std::vector<uint8_t>* setup = store.Find("Setup", kVendor);
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(*setup, std::vector<uint8_t>{4});
  const std::vector<uint8_t>* other = store.Find("Setup", kOther);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(*other, std::vector<uint8_t>{9});
  EXPECT_EQ(store.Find("setup", kVendor), nullptr);
  EXPECT_EQ(store.Find("Setup2", kVendor), nullptr);
  store.Set("Empty", kVendor, {});
  ASSERT_NE(store.Find("Empty", kVendor), nullptr);
}

TEST(VariableStore, NamesThatAreNotPrintableAsciiAreRefused) {
  VariableStore store;
  for (const std::string& name : {std::string(), std::string(kMaxVariableName, 'a'),
                                  std::string("Tab\t"), std::string("Caf\xC3\xA9")}) {
    SCOPED_TRACE(name.size());
    EXPECT_THROW(store.Set(name, kVendor, {}), PlatformError);
  }
  store.Set(std::string(kMaxVariableName - 1, 'a'), kVendor, {});
}

}  // namespace
}  // namespace sim
