#pragma once
// The files of one patch application: the patch read front to back, the base disc read by position, and the
// partial output written and re-read by position (windows may copy from output written earlier). Plain file
// handles serve all three; the patch's buffering lives in PatchStream. The patch and the base are files the user
// put in place: they are opened with common::open_regular_file, so a named pipe is refused instead of waited on.
#include "common/file_handle.hpp"

namespace disc {

using XdeltaFile = common::File;

}  // namespace disc
