/*
 * Pins the exact JSON text of the backup and slot writers, so a changed key name, key order or
 * number form shows up as a failed comparison.
 */
#include <gtest/gtest.h>

#include "launcher/game/save_records.hpp"

namespace {

using namespace launcher;

std::string text(const json::Value& v) { return json::write(v); }

TEST(SaveRecords, SaveBackupsAndSlots) {
  EXPECT_EQ(text(save_backup_json(SaveBackup{"20240101-120000", "", 1704110400, "manual", 8650752})),
            R"({"id":"20240101-120000","created":"","createdUnix":1704110400,"source":"manual","size":8650752})");
  EXPECT_EQ(text(save_slots_json({})), "[]");
  // Whole seconds still print as 3600.0, and the negative time keeps its sign.
  EXPECT_EQ(text(save_slots_json({SaveSlot{2, "BASLUS-00000", -5, "Harbour", 3600, 65535, 255}})),
            R"([{"index":2,"file":"BASLUS-00000","modifiedUnix":-5,"zone":"Harbour","playSeconds":3600.0,)"
            R"("savePoint":65535,"difficulty":255}])");
}

}  // namespace
