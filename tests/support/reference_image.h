#pragma once
// Compares a rendered picture with a reference PNG committed beside the
// test. On a mismatch (or with no reference yet) the new picture is written
// next to the reference as "<name>.actual.png" so it can be looked at and,
// when the change is meant, copied over the reference. Setting
// VANTLE_UPDATE_REFERENCES=1 writes the references themselves.
//
// Header-only so that only test programs that draw link the drawing layer.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "appkit/image_surface.h"

namespace support {

// `tolerance` is the largest channel difference (0...255) that still counts
// as equal; `allowedPixels` how many pixels may differ by more (antialiasing).
inline ::testing::AssertionResult matchesReference(cairo_surface_t* picture, const std::filesystem::path& reference,
                                                   int tolerance = 24, std::int64_t allowedPixels = 12) {
  namespace fs = std::filesystem;
  const fs::path actual = fs::path(reference).replace_extension(".actual.png");
  const char* update = std::getenv("VANTLE_UPDATE_REFERENCES");
  if (update != nullptr && std::string(update) == "1") {
    fs::create_directories(reference.parent_path());
    appkit::writePNG(picture, reference);
    fs::remove(actual);
    return ::testing::AssertionSuccess();
  }
  if (!fs::exists(reference)) {
    appkit::writePNG(picture, actual);
    return ::testing::AssertionFailure() << "no reference " << reference << "; the picture is in " << actual;
  }
  appkit::CairoSurface expected = appkit::readPNG(reference);
  const appkit::ImageDifference difference = appkit::compareImages(picture, expected.get(), tolerance);
  if (difference.sameSize && difference.differingPixels <= allowedPixels) {
    fs::remove(actual);
    return ::testing::AssertionSuccess();
  }
  appkit::writePNG(picture, actual);
  return ::testing::AssertionFailure() << reference.filename() << " differs: "
                                       << (difference.sameSize ? "" : "another size, ") << difference.differingPixels
                                       << " pixels beyond the tolerance; the new picture is in " << actual;
}

}  // namespace support
