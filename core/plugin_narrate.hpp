// What the host calls in the `narrate` plug-in, beside the registration point in
// core/plugin_api.hpp. The plug-in exports these functions with C linkage.
#pragma once

#include <cstddef>

extern "C" {

// Receives output bytes; may be called more than once, in order.
typedef void (*zv_bytes_sink)(void* ctx, const unsigned char* data, size_t len);

// The right-most `fraction` (0 to 1) of a PNG image: full height, from column
// max(0, floor(width * (1 - fraction))) to the right edge, re-encoded as PNG and handed to
// `sink`. Returns 0 when it wrote the crop; anything else means the caller keeps its image.
typedef int (*zv_narrate_crop_right_fraction_fn)(const unsigned char* png, size_t len,
                                                 double fraction, zv_bytes_sink sink, void* ctx);

}  // extern "C"

#define ZV_NARRATE_CROP_RIGHT_FRACTION_SYMBOL "zv_narrate_crop_right_fraction"
