// The access rule as udev will read it: each line's matches and actions.
// (Matching is case-sensitive and sysfs writes IDs in lower case, so an
// upper-case ID would silently never match.)
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Parses a udev rules file into one key-to-value map per rule line and checks how it grants access
// to the receiver. ReadRules splits the lines with a regex, Alternatives splits a value at its
// bars, and the test requires a hidraw rule and a usb rule that both carry the uaccess tag for the
// same product IDs.
struct RuleLine {
  std::map<std::string, std::string> keys;  // "ATTRS{idVendor}==" -> "7c5d", "TAG+=" -> "uaccess"
};

std::vector<RuleLine> ReadRules(const std::string& path) {
  std::ifstream in(path);
  std::vector<RuleLine> out;
  std::string line;
  const std::regex item(R"re(\s*([A-Za-z_]+(\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*,?)re");
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    RuleLine r;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), item); it != std::sregex_iterator();
         ++it) {
      // The operator is part of the map key, so a match (==) and an assignment (=) on one name
      // stay apart; a repeated name and operator keeps the last value.
      r.keys[(*it)[1].str() + (*it)[3].str()] = (*it)[4].str();
    }
    if (!r.keys.empty()) out.push_back(r);
  }
  return out;
}

std::set<std::string> Alternatives(const std::string& pattern) {
  std::set<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto bar = pattern.find('|', start);
    // For "6a45|6a33" the first bar is at 4, giving "6a45" and start 5; then bar is npos and
    // substr stops at the end of the string, giving "6a33".
    out.insert(pattern.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

TEST(UdevRule, GrantsSeatAccessToEveryFormOfTheReceiver) {
  const auto rules = ReadRules(KAVRIX_UDEV_RULE);
  ASSERT_FALSE(rules.empty());
  const std::set<std::string> every = {"6a45", "6a33", "6a34", "6a35", "6a42", "6a43"};
  bool hidraw = false, usb = false;
  for (const auto& r : rules) {
    for (const auto& [key, value] : r.keys) {
      EXPECT_EQ(key.rfind("MODE", 0), std::string::npos) << "no MODE: access comes from uaccess";
      EXPECT_EQ(key.rfind("GROUP", 0), std::string::npos);
    }
    const auto tag = r.keys.find("TAG+=");
    if (tag == r.keys.end()) continue;
    EXPECT_EQ(tag->second, "uaccess");
    const auto sub = r.keys.find("SUBSYSTEM==");
    ASSERT_NE(sub, r.keys.end());
    const bool isHidraw = sub->second == "hidraw";
    // A hidraw node has no USB ID attributes of its own, so its rule needs ATTRS, which also
    // searches parent devices; the USB device carries them itself, hence ATTR.
    const std::string attr = isHidraw ? "ATTRS" : "ATTR";
    EXPECT_EQ(r.keys.at(attr + "{idVendor}=="), "7c5d");
    // Comparing sets ignores the order, while a missing or an extra product ID fails.
    EXPECT_EQ(Alternatives(r.keys.at(attr + "{idProduct}==")), every);
    if (isHidraw) hidraw = true;
    if (sub->second == "usb") {
      EXPECT_EQ(r.keys.at("ENV{DEVTYPE}=="), "usb_device");
      usb = true;
    }
  }
  EXPECT_TRUE(hidraw) << "the hidraw nodes are tagged";
  EXPECT_TRUE(usb) << "the USB device is tagged";
}

}  // namespace
