/*
 * Builds a small MIL program that cuts the audio into rows and keeps the start of each row, so a
 * test can predict the output from the audio alone.
 */
#include "support/pocket_tts_mimi_encoder_builder.h"

#include "support/mil_text.h"
#include "support/ml_model_writer.h"

namespace support {

void PocketTtsMimiEncoderBuilder::write(const std::filesystem::path& folder, int frames, bool float16,
                                        const std::string& outputName) {
  const std::string out = "[1, " + std::to_string(frames) + ", 1024]>";
  MilText m;
  // 240000 samples make 125 rows of 1920, so frames can go from 1 to 125.
  m.ints("frame_shape", {1, 125, 1920}).ints("begin", {0, 0, 0}).ints("end", {1, frames, 1024});
  m.op("tensor<fp32, [1, 125, 1920]>", "stretches", "reshape(x = audio, shape = frame_shape)");
  m.op("tensor<fp32, " + out, float16 ? "heads" : outputName,
       "slice_by_index(x = stretches, begin = begin, end = end)");
  // The slice is called heads in this case so that the cast's result can carry outputName.
  if (float16) {
    m.stringScalar("to_half", "fp16");
    m.op("tensor<fp16, " + out, outputName, "cast(x = heads, dtype = to_half)");
  }
  MLModelWriter().write(folder, m.program("tensor<fp32, [1, 1, 240000]> audio", outputName),
                        "[{\"metadataOutputVersion\": \"3.0\", \"specificationVersion\": 9, \"author\": \"vantle "
                        "tests\"}]");
}

}  // namespace support
