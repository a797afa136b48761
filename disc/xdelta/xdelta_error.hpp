#pragma once
// Why a patch could not be checked or applied: the kind, which callers decide by, and the single-line text that
// is shown. The kind is set where the text is made, so a text may be reworded without changing what a caller
// does with it.
#include <string>

namespace disc {

struct XdeltaError {
  enum class Kind {
    damaged,      // "the patch is damaged or is not an xdelta3/VCDIFF file ({})", also after the first window's
                  // mismatch text when that window's instructions do not decode
    not_xdelta,   // another kind of file: the signature is not VCDIFF's
    compressed,   // xdelta3 secondary compression, in the file header or a window's sections
    unsupported,  // a custom code table
    wrong_base,   // the patch was made for a different ISO (a window does not match, or reads past the base)
    read,         // the patch, the base disc or the output cannot be opened or read: the system's text
    write,        // the output cannot be written, or is the base disc or the patch
    cancelled,    // the caller's after-window step stopped the application
  };
  Kind kind = Kind::damaged;
  std::string text;
};

}  // namespace disc
