/*
 * Turns the text of an overrides list into a map from module ident to a sorted set of byte
 * offsets, taking one line at a time, and holds the built-in list in the same text form that the
 * parser reads.
 */
#include "generators/iop/irx_overrides.hpp"

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace gen {

IrxOverrides parse_irx_overrides(std::string_view text) {
  // Repeated rows collapse in the set, and several rows of one ident gather under one key. The row
  // "mc2_d_irx 0c8c read_page" adds 0xC8C (3212) to the set of mc2_d_irx.
  IrxOverrides overrides;
  while (auto next = common::take_line(text)) {
    std::string_view line = *next;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    const auto tokens = common::split_white_space(line);
    // Blank and comment lines end here with no tokens. A third token, the name, is not needed and
    // not kept.
    if (tokens.size() < 2) continue;
    const auto offset = common::parse_unsigned<std::uint64_t>(tokens[1], common::NumberForm::hex);
    // The offset is checked before the map is touched, so a bad number leaves no empty entry for
    // its ident.
    if (!offset) continue;
    overrides[std::string(tokens[0])].insert(*offset);
  }
  return overrides;
}

// Functions of four IOP modules that the native runtime carries out itself; every line ends with CR LF.
const std::string_view DEFAULT_IRX_OVERRIDES =
    "# IRX functions replaced by native C++ (vrxIOP/src/native/iop_native_overrides).\r\n"
    "# <module ident> <offset hex from the module base> <name>\r\n"
    "mc2_d_irx 0c8c read_page\r\n"
    "mc2_d_irx 0fdc write_page\r\n"
    "mc2_d_irx 0a98 erase_block\r\n"
    "mc2_d_irx 13a8 get_specs\r\n"
    "mc2_d_irx 0650 init_card\r\n"
    "mc2_d_irx 164c probe\r\n"
    "mc2_d_irx 08d8 probe_f3\r\n"
    "sio2d_irx 0978 probe_pad\r\n"
    "sio2d_irx 0a1c probe_card\r\n"
    "libsd_irx 456c sceSdInit\r\n"
    "libsd_irx 3670 sceSdSetParam\r\n"
    "libsd_irx 36cc sceSdGetParam\r\n"
    "libsd_irx 372c sceSdSetSwitch\r\n"
    "libsd_irx 3764 sceSdGetSwitch\r\n"
    "libsd_irx 379c sceSdSetAddr\r\n"
    "libsd_irx 3800 sceSdGetAddr\r\n"
    "libsd_irx 3cbc sceSdSetCoreAttr\r\n"
    "libsd_irx 18a0 sceSdVoiceTrans\r\n"
    "libsd_irx 1c30 sceSdBlockTrans\r\n"
    "libsd_irx 1af0 sceSdVoiceTransStatus\r\n"
    "libsd_irx 1e4c sceSdBlockTransStatus\r\n"
    "libsd_irx 0c3c sceSdSetEffectAttr\r\n"
    "libsd_irx 3e3c sceSdSetTransIntrHandler\r\n"
    "libsd_irx 0984 sceSdSetEffectWorkArea\r\n"
    "sio2man_irx 0000 ctrl_set\r\n"
    "sio2man_irx 0014 ctrl_get\r\n"
    "libsd_irx 1560 bus_setup\r\n";

}  // namespace gen
