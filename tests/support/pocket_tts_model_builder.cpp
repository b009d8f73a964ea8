/*
 * Generates small Core ML model folders and constant files whose outputs a test can work out by
 * hand. Each model writer collects statements in a MilText, builds the parameter and output lists
 * beside them, and passes the program text to an MLModelWriter, which also takes the weight blobs
 * that the text points to by offset. Sums and small weights take the place of a network, so a
 * mixed-up layer, state or position shows in the numbers. The constants fit in with this: the
 * embedding row of token r sums to r, which ties the cache values to token ids.
 */
#include "support/pocket_tts_model_builder.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/mil_text.h"
#include "support/ml_model_writer.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using Builder = PocketTtsModelBuilder;

const std::string kCache = "tensor<fp32, [2, 1, 512, 16, 64]>";
const std::string kCache16 = "tensor<fp16, [1, 512, 16, 64]>";
const std::string kOne = "tensor<fp32, [1]>";
const std::string kUnit3 = "tensor<fp32, [1, 1, 1]>";

std::string n(int64_t value) { return std::to_string(value); }

// The extra text lands inside the JSON object after its last key, so a non-empty one has to start
// with a comma.
std::string metadata(const std::string& extra = "") {
  return "[{\"metadataOutputVersion\": \"3.0\", \"specificationVersion\": 9, \"author\": \"vantle tests\"" + extra +
         "}]";
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Copies the floats in host byte order; on a little-endian machine 1.0f becomes 00 00 80 3f.
std::string floatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A protobuf varint / length-delimited field, enough for a SentencePiece model.
std::string varint(uint64_t value) {
  std::string out;
  // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 gives ac
  // 02. Zero skips the loop and still gives one byte.
  while (value >= 0x80) {
    out.push_back(char(value | 0x80));
    value >>= 7;
  }
  out.push_back(char(value));
  return out;
}

// One vocabulary entry as field 1 of the model: its text (field 1), its score as a little-endian
// fixed32 (field 2) and type 1, a normal piece (field 3). Repeated fields may simply follow each
// other, so joined results form a model whose ids count up in that order. For "a" and -1 the inner
// message is 0a 01 61 15 00 00 80 bf 18 01, 10 bytes, and the result has 12.
std::string piece(const std::string& text, float score) {
  std::string inner = "\x0a" + varint(text.size()) + text;
  uint32_t bits;
  std::memcpy(&bits, &score, 4);
  inner += '\x15';
  for (int i = 0; i < 4; ++i) inner.push_back(char(bits >> (8 * i)));
  inner += std::string("\x18\x01", 2);
  return "\x0a" + varint(inner.size()) + inner;
}

// reduce_sum of every element of `x` (rank `rank`) as a [1] tensor.
void sumAll(MilText& m, const std::string& x, const std::string& dtype, size_t rank, const std::string& out) {
  // The helper names start with out, so several calls can share one program as long as out
  // differs. Rank 3 is reduced to [1, 1, 1] and then reshaped to [1], which broadcasts against a
  // tensor of any rank.
  std::vector<int64_t> axes;
  for (size_t k = 0; k < rank; ++k) axes.push_back(int64_t(k));
  m.ints(out + "_axes", axes).boolScalar(out + "_keep", true).ints(out + "_one", {1});
  m.op("tensor<" + dtype + ", " + mil::ints(std::vector<int64_t>(rank, 1)) + ">", out + "_kept",
       "reduce_sum(x = " + x + ", axes = " + out + "_axes, keep_dims = " + out + "_keep)");
  m.op("tensor<" + dtype + ", [1]>", out, "reshape(x = " + out + "_kept, shape = " + out + "_one)");
}

const std::string kConditioningShapes =
    "FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
    "dict<string, tensor<int32, [?]>>>>>(((\"DefaultShapes\", {{\"conditioning\", [1, 256, 1024]}}), "
    "(\"EnumeratedShapes\", {{\"step\", {{\"conditioning\", [1, 1, 1024]}}}, {\"batch\", {{\"conditioning\", [1, "
    "256, 1024]}}}})))";

}  // namespace

// The index k in this list matters: writeMimiDecoder derives the weight k + 1 and the output's
// number from it, so a new order changes the expected values.
const std::vector<std::string>& Builder::mimiStateNames() {
  static const std::vector<std::string> names = {
      "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",     "attn1_offset",
      "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev", "res0_conv0_first",
      "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev", "res1_conv0_first",
      "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev", "res2_conv0_first",
      "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
  return names;
}

// Goes by substring, and a name with neither mark gets [1, 2, 3]. Many states share a shape, so
// shape alone cannot pair an output with its input.
std::vector<int64_t> Builder::mimiStateShape(const std::string& name) {
  if (name.find("_offset") != std::string::npos) return {1};
  if (name.find("_cache") != std::string::npos) return {2, 1, 4, 2};
  return {1, 2, 3};
}

// Layers run from last to first, which puts the lists out of order: two layers give new_cache_3,
// new_position_1, new_cache_1, new_position_0. With a conditioning sum of 3, layer 1 adds 6 to
// every cache element.
void Builder::writeCondPrefill(const fs::path& folder, int layers) {
  MilText m;
  sumAll(m, "conditioning", "fp32", 3, "total");
  std::string params = "tensor<fp32, [1, ?, 1024]> conditioning, " + kOne + " valid_len";
  std::string outputs;
  for (int i = layers - 1; i >= 0; --i) {
    const std::string s = n(i);
    params += ", " + kCache + " cache" + s + ", " + kOne + " position" + s;
    m.floatScalar("weight" + s, float(i + 1));
    m.op(kOne, "added" + s, "mul(x = total, y = weight" + s + ")");
    m.op(kCache, "new_cache_" + n(2 * i + 1), "add(x = cache" + s + ", y = added" + s + ")");
    m.op(kOne, "new_position_" + s, "add(x = position" + s + ", y = valid_len)");
    outputs += std::string(outputs.empty() ? "" : ", ") + "new_cache_" + n(2 * i + 1) + ", new_position_" + s;
  }
  std::string program = m.program(params, outputs);
  // The optional row count and the two conditioning shapes are attributes of the function.
  const std::string header = ") {\n";
  // The first match must be the end of the function's signature. If MilText wrote it differently,
  // find would give npos and replace would throw std::out_of_range.
  const auto at = program.find(header);
  program.replace(at, header.size(),
                  ") [CoreML_InputDefaultValues = dict<string, fp32>({{\"valid_len\", 1}}), " + kConditioningShapes +
                      "] {\n");
  MLModelWriter().write(folder, program, metadata());
}

// Layer 0's position drives both the hidden output and the EOS value, so layers must be at least
// 1.
void Builder::writeFlowLMStep(const fs::path& folder, int layers, float eosPosition, bool float16Transformer) {
  MLModelWriter writer;
  // The zeros give the hidden output its width of 1024, as base is a single value that add
  // broadcasts. The offset belongs to this writer, so the same one must write the folder.
  const uint64_t zeros = writer.addFloat32(std::vector<float>(1024, 0.0f));
  MilText m;
  m.blobFloats("zeros", {1, 1, 1024}, zeros).floatScalar("eos_at", eosPosition).floatScalar("one", 1);
  m.ints("unit3", {1, 1, 1});
  sumAll(m, "bos_emb", "fp32", 1, "bos_sum");
  m.op(kOne, "base", "add(x = position0, y = bos_sum)");
  const std::string transformerType = float16Transformer ? "tensor<fp16, [1, 1, 1024]>" : "tensor<fp32, [1, 1, 1024]>";
  if (float16Transformer) {
    m.stringScalar("to16", "fp16");
    m.op("tensor<fp32, [1, 1, 1024]>", "wide", "add(x = zeros, y = base)");
    m.op(transformerType, "hidden", "cast(x = wide, dtype = to16)");
  } else {
    m.op(transformerType, "hidden", "add(x = zeros, y = base)");
  }
  // With eosPosition 5, positions 4, 5 and 6 give -1, 0 and 1.
  m.op(kOne, "eos_flat", "sub(x = position0, y = eos_at)");
  m.op(kUnit3, "eos", "reshape(x = eos_flat, shape = unit3)");
  std::string params = "tensor<fp32, [1, 1, 32]> sequence, tensor<fp32, [32]> bos_emb";
  std::string outputs = "eos";
  for (int i = layers - 1; i >= 0; --i) {
    const std::string s = n(i);
    params += ", " + kCache + " cache" + s + ", " + kOne + " position" + s;
    // The output needs a name other than the input's, so identity passes the cache on. The numbers
    // are even here and odd in writeCondPrefill.
    m.op(kCache, "new_cache_" + n(2 * i + 2), "identity(x = cache" + s + ")");
    m.op(kOne, "new_position_" + s, "add(x = position" + s + ", y = one)");
    outputs += ", new_cache_" + n(2 * i + 2) + ", new_position_" + s;
  }
  outputs += ", hidden";
  writer.write(folder, m.program(params, outputs), metadata());
}

// Only the first 32 of the 1024 transformer values count: if they are all 3, each latent value
// grows by 3.
void Builder::writeFlowDecoder(const fs::path& folder) {
  MilText m;
  m.ints("begin", {0, 0}).ints("end", {1, 32});
  m.op("tensor<fp32, [1, 32]>", "head", "slice_by_index(x = transformer_out, begin = begin, end = end)");
  m.op("tensor<fp32, [1, 32]>", "latent_final", "add(x = latent_init, y = head)");
  MLModelWriter().write(folder,
                        m.program("tensor<fp32, [1, 1024]> transformer_out, tensor<fp32, [1, 32]> latent_init",
                                  "latent_final"),
                        metadata());
}

void Builder::writeMimiDecoder(const fs::path& folder) {
  MLModelWriter writer;
  std::vector<float> ramp(kFrame);
  // Dividing by a power of two keeps every ramp value exact in float32.
  for (int j = 0; j < kFrame; ++j) ramp[size_t(j)] = float(j) / 1024;
  const uint64_t rampOffset = writer.addFloat32(ramp);
  MilText m;
  m.blobFloats("ramp", {1, 1, kFrame}, rampOffset);
  sumAll(m, "latent", "fp32", 2, "acc_latent");
  std::string params = "tensor<fp32, [1, 32]> latent";
  std::string previous = "acc_latent";
  std::string stateOutputs;
  const auto& names = mimiStateNames();
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    const auto shape = mimiStateShape(name);
    const std::string type = mil::tensorType("fp32", shape);
    const std::string index = n(int64_t(k));
    params += ", " + type + " " + name;
    m.floatScalar("w" + index, float(k + 1));
    sumAll(m, name, "fp32", shape.size(), "sum" + index);
    // The weight differs per state, so swapping two states of the same shape changes the audio
    // when their sums differ.
    m.op(kOne, "weighted" + index, "mul(x = sum" + index + ", y = w" + index + ")");
    m.op(kOne, "acc" + index, "add(x = " + previous + ", y = weighted" + index + ")");
    previous = "acc" + index;
    // k = 0, 1 and 23 give out_7, out_12 and out_122. As text, out_12 sorts before out_7, so the
    // trailing number has to be compared as a number.
    const std::string out = "out_" + n(int64_t(7 + 5 * k));
    m.op(type, out, "add(x = " + name + ", y = w" + index + ")");
    // Each new output goes in front of the earlier ones, which reverses the list.
    stateOutputs = out + (stateOutputs.empty() ? "" : ", ") + stateOutputs;
  }
  // With zero states and a latent sum of 2, sample 512 is 2 + 512 / 1024 = 2.5.
  m.op("tensor<fp32, [1, 1, 1920]>", "audio", "add(x = ramp, y = " + previous + ")");
  writer.write(folder, m.program(params, stateOutputs + ", audio"), metadata());
}

// Both functions declare the same states, through which what prefill writes reaches generate. The
// latter reads k_cache0, so layers must be at least 1.
void Builder::writeStateModel(const fs::path& folder, int layers, float eosPosition) {
  std::string states;
  for (int i = 0; i < layers; ++i)
    states += "state<" + kCache16 + "> k_cache" + n(i) + ", state<" + kCache16 + "> v_cache" + n(i) + ", ";

  // MilText has no statement without a result, so the functions are assembled by hand.
  std::string prefillText;
  {
    MilText p;
    sumAll(p, "conditioning", "fp32", 3, "total");
    p.stringScalar("to16", "fp16");
    std::string writes;
    for (int i = 0; i < layers; ++i) {
      const std::string s = n(i);
      p.floatScalar("weight" + s, float(i + 1));
      p.op(kOne, "added" + s, "mul(x = total, y = weight" + s + ")");
      // The states are float16, so the amount is cast before it is added to them.
      p.op("tensor<fp16, [1]>", "added16_" + s, "cast(x = added" + s + ", dtype = to16)");
      for (const char* kind : {"k", "v"}) {
        const std::string st = std::string(kind) + "_cache" + s;
        p.op(kCache16, "read_" + st, "read_state(input = " + st + ")");
        p.op(kCache16, "sum_" + st, "add(x = read_" + st + ", y = added16_" + s + ")");
        writes += "            write_state(data = sum_" + st + ", input = " + st + ")[name = string(\"write_" + st +
                  "\")];\n";
      }
    }
    p.op(kOne, "new_position", "add(x = position, y = valid_len)");
    std::string text = p.program(states + "tensor<fp32, [1, 256, 1024]> conditioning, " + kOne + " valid_len, " +
                                     kOne + " position",
                                 "new_position", "ios18");
    const std::string tail = "        } -> (new_position);";
    // The writes go just before the block's closing line, after the reads and sums they use.
    text.insert(text.find(tail), writes);
    // Keep only the function block of this program.
    const auto begin = text.find("    func main");
    // The last brace closes the program, not the function. It is left out here and put back once,
    // after both functions are joined.
    const auto end = text.rfind("}\n");
    prefillText = text.substr(begin, end - begin);
    prefillText.replace(prefillText.find("func main"), 9, "func prefill");
  }
  std::string generateText;
  {
    MilText g;
    g.floatScalar("eos_at", eosPosition).stringScalar("to32", "fp32").ints("flat", {1, 32});
    g.ints("begin", {0, 0, 0, 0}).ints("end", {1, 1, 1, 1}).ints("one_shape", {1});
    g.op(kCache16, "keys0", "read_state(input = k_cache0)");
    g.op("tensor<fp16, [1, 1, 1, 1]>", "first16", "slice_by_index(x = keys0, begin = begin, end = end)");
    g.op("tensor<fp32, [1, 1, 1, 1]>", "first4", "cast(x = first16, dtype = to32)");
    g.op(kOne, "first", "reshape(x = first4, shape = one_shape)");
    // Dropping a dimension gives sequence the shape of latent_init; otherwise the sum would
    // broadcast to rank 3.
    g.op("tensor<fp32, [1, 32]>", "seq", "reshape(x = sequence, shape = flat)");
    g.op("tensor<fp32, [1, 32]>", "a", "add(x = latent_init, y = seq)");
    g.op("tensor<fp32, [1, 32]>", "b", "add(x = a, y = position)");
    // With zero latent_init and sequence, position 4 and caches prefilled from zero with a
    // conditioning sum of 3, every value is 4 + 3 = 7.
    g.op("tensor<fp32, [1, 32]>", "latent_final", "add(x = b, y = first)");
    g.op(kOne, "is_eos", "sub(x = position, y = eos_at)");
    std::string text = g.program(states + "tensor<fp32, [1, 1, 32]> sequence, tensor<fp32, [1, 32]> latent_init, " +
                                     kOne + " position",
                                 "latent_final, is_eos", "ios18");
    const auto begin = text.find("    func main");
    const auto end = text.rfind("}\n");
    generateText = text.substr(begin, end - begin);
    generateText.replace(generateText.find("func main"), 9, "func generate");
  }
  const std::string program = "program(1.3)\n{\n" + generateText + prefillText + "}\n";
  MLModelWriter().write(folder, program, metadata(", \"defaultFunctionName\": \"generate\""));
}

void Builder::writeConstants(const fs::path& languageRoot, int vocab, bool bosBeforeVoice) {
  const fs::path folder = languageRoot / "constants_bin";
  std::vector<float> bos(32);
  // These sum to 496 / 32 = 15.5, so with this bos_emb the step model's hidden output is position0
  // + 15.5.
  for (int k = 0; k < 32; ++k) bos[size_t(k)] = float(k) / 32;
  writeBytes(folder / "bos_emb.bin", floatBytes(bos));
  std::vector<float> table(size_t(vocab) * 1024);
  for (int r = 0; r < vocab; ++r)
    for (int c = 0; c < 1024; ++c) table[size_t(r) * 1024 + size_t(c)] = float(r) / 1024;
  writeBytes(folder / "text_embed_table.bin", floatBytes(table));
  writeBytes(folder / "tokenizer.model", piece("\u2581", -1) + piece("a", -1));
  // This row sums to 1, so putting it into the conditioning raises the total by exactly 1.
  if (bosBeforeVoice) writeBytes(folder / "bos_before_voice.bin", floatBytes(std::vector<float>(1024, 1.0f / 1024)));
}

// Keys use forward slashes on every platform. Only regular files are read, so an empty folder
// leaves no trace in the map.
std::map<std::string, std::string> Builder::files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[fs::relative(entry.path(), folder).generic_string()] = bytes.str();
  }
  return out;
}

}  // namespace support
