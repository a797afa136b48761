/*
 * Pins the exact JSON text, key order included, that a filled pack status and a default update
 * status turn into, so a renamed, reordered or dropped key fails here.
 */
#include <gtest/gtest.h>

#include "launcher/online/texture_pack.hpp"
#include "launcher/online/update_status.hpp"

namespace {

using namespace launcher;

std::string text(const json::Value& v) { return json::write(v); }

TEST(OnlineRecords, PackStatusAndUpdateStatus) {
  EXPECT_EQ(text(pack_status_json(PackStatus{true, 3, 1024, "", ""})),
            R"({"installed":true,"files":3,"bytes":1024,"etag":"","uploaded":""})");
  EXPECT_EQ(text(update_status_json(UpdateStatus{})),
            R"({"phase":"idle","mode":"manual","version":"","pageUrl":"","done":0,"total":0,"error":""})");
}

}  // namespace
