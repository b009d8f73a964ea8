/*
 * Writes folders of Core ML models that act as streaming speech recognisers for audio in which
 * each token is a sine tone in its own mel band, and makes that audio, its vocabulary and its
 * expected text. An encoder turns the loudest band of a mel column into token + 1, a decoder
 * repeats the token it was fed, and a joint compares the two to pick a token or the blank. Graphs
 * are MIL text assembled by shared string helpers, except one package built from protobuf
 * messages. basics() opens each body, since other helpers use its constants by name.
 */
#include "support/streaming_model_builder.h"

#include <cmath>

#include "support/mil_text.h"
#include "support/slaney_mel.h"
#include "support/ml_package_writer.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using mil::constant;
using mil::intTensor;
using mil::line;
using mil::program;
using mil::tensorType;

// Bands in the mel inputs below. toneBand(kToneTokens) + 1 has to stay under it, or bandTokens
// writes past its table; with 60 + 4 * k that allows at most 16 tokens.
constexpr int kBands = 128;
constexpr int kEouBlank = 1026;
constexpr int kEouEnd = 1024;

// toneSpeech sounds a token at this frequency and bandTokens reads it back from the same band
// number, so both rest on toneBand and kBands.
double bandCentreHz(int band) { return slaneyBandCentreHz(band, kBands, 8000); }

std::string fp32(const std::vector<int64_t>& shape) { return tensorType("fp32", shape); }
std::string i32(const std::vector<int64_t>& shape) { return tensorType("int32", shape); }
// Three brackets deep, because the literal has to match the [1, 1, 1] type its callers declare.
std::string scalar(float value) { return "[[[" + milFloat(value) + "]]]"; }

// Common constants of the bodies below.
std::string basics() {
  // MIL names are unique within a block, so a body takes these once, and first. "one" is fp32,
  // which is why the int32 and fp16 additions below declare their own constant.
  return constant("int32", "axis0", "0") + constant("int32", "axis1", "1") + constant("int32", "axis2", "2") +
         constant("bool", "keep", "true") + constant("bool", "drop", "false") +
         constant("fp32", "one", milFloat(1)) + constant("string", "to_float", "\"fp32\"") +
         constant("string", "to_int", "\"int32\"");
}

// band → token + 1 for the bands of a token and its two neighbours, else 1.
std::vector<float> bandTokens(bool zero) {
  // A value of 1 means no token, since the joints subtract one before they look. The all-zero
  // table comes out as -1 there, which their greater-than-half test also takes as silence.
  std::vector<float> table(kBands, zero ? 0.0f : 1.0f);
  if (zero) return table;
  // Token 1 sits at band 64 and fills 63 to 65, token 2 fills 67 to 69, so band 66 stays 1 and the
  // windows do not overlap. The neighbours let a peak one band off still count.
  for (int k = 1; k <= kToneTokens; ++k)
    for (int b = toneBand(k) - 1; b <= toneBand(k) + 1; ++b) table[size_t(b)] = float(k + 1);
  return table;
}

// `mel` [1, 128, *] → `out` [1, width, frames]: encoder frame t holds the
// token (plus one) of mel column first + t * step.
std::string toneFrames(const std::string& mel, int first, int step, int frames, int width, bool zero,
                       const std::string& out) {
  // One encoder frame reads one mel column. With first 2, step 4 and 4 frames the columns are 2,
  // 6, 10 and 14; the last one, first + (frames - 1) * step, must lie inside the mel input.
  std::vector<int64_t> pick;
  for (int t = 0; t < frames; ++t) pick.push_back(first + t * step);
  const auto T = int64_t(frames);
  // The argmax drops the band axis and leaves one band number per frame, which then indexes the
  // table. The fixed names allow one call per program, and multilingualEncoder reads frame_token
  // again for its projection.
  return intTensor("pick", pick) + line(fp32({1, kBands, T}), "picked", "gather(x = " + mel + ", indices = pick, axis = axis2)") +
         line(i32({1, T}), "band", "reduce_argmax(x = picked, axis = axis1, keep_dims = drop)") +
         constant(fp32({kBands}), "band_tokens", milFloats(bandTokens(zero), {kBands})) +
         line(fp32({1, T}), "frame_token", "gather(x = band_tokens, indices = band, axis = axis0)") +
         intTensor("row_shape", {1, 1, T}) + line(fp32({1, 1, T}), "token_row", "reshape(x = frame_token, shape = row_shape)") +
         intTensor("spread", {1, width, 1}) + line(fp32({1, width, T}), out, "tile(x = token_row, reps = spread)");
}

// Applied to caches and states: a call returns them one higher, so a state that starts at zero and
// is handed back each time holds n after n calls.
std::string plusOne(const std::string& in, const std::string& out, const std::string& type) {
  return line(type, out, "add(x = " + in + ", y = one)");
}

std::string plusOneInt(const std::string& in, const std::string& out) {
  // The length is an int32 tensor of one element, and MIL's add wants both operands in one type,
  // so the fp32 "one" does not fit here.
  return intTensor("one_count", {1}) + line(i32({1}), out, "add(x = " + in + ", y = one_count)");
}

// `token` [1, 1] int32 → `out` [1, 1, 1] float.
std::string tokenValue(const std::string& token, const std::string& out) {
  // The token arrives as int32 of rank 2, while the joint's arithmetic runs in fp32 on rank 3.
  return line(fp32({1, 1}), "token_float", "cast(x = " + token + ", dtype = to_float)") + intTensor("cell", {1, 1, 1}) +
         line(fp32({1, 1, 1}), out, "reshape(x = token_float, shape = cell)");
}

// The prediction network: `token` fed in every element of the meaningful
// step (the last when `meaningfulLast`), a different value in the other.
std::string predictionBody(const std::string& token, int hidden, bool meaningfulLast, const std::string& out) {
  const auto H = int64_t(hidden);
  // For token 5 the current step holds 5 and the stale one -2. A caller that takes the wrong step
  // hands the joint a last token seven too low, which upsets its repeat and blank tests.
  std::string body = tokenValue(token, "last_value") + intTensor("width", {1, H, 1}) +
                     line(fp32({1, H, 1}), "current", "tile(x = last_value, reps = width)") +
                     constant("fp32", "seven", milFloat(7)) +
                     line(fp32({1, H, 1}), "stale", "sub(x = current, y = seven)");
  // The families differ in which step counts: the end-of-utterance decoder puts it last, the
  // Nemotron decoder first.
  const std::string values = meaningfulLast ? "(stale, current)" : "(current, stale)";
  return body + line(fp32({1, H, 2}), out, "concat(axis = axis2, interleave = drop, values = " + values + ")");
}

// `encoder` [1, H, 1] and last token `last` [1, 1, 1] → `out` [1, 1, 1]
// float: the tone-speech joint decision.
std::string jointDecision(const std::string& encoder, const std::string& last, int blank, bool chatty,
                          std::optional<int> endOfUtterance, const std::string& out) {
  // The mean collapses the H equal elements of a frame to token + 1. Subtracting one and rounding
  // gives the token heard: 4 becomes 3, 1 becomes 0, and only values over one half count as a
  // tone. The last token is compared with the blank for exact equality, so it has to arrive as a
  // whole number.
  std::string body =
      intTensor("width_axis", {1}) +
      line(fp32({1, 1, 1}), "frame_value", "reduce_mean(x = " + encoder + ", axes = width_axis, keep_dims = keep)") +
      line(fp32({1, 1, 1}), "shifted", "sub(x = frame_value, y = one)") +
      line(fp32({1, 1, 1}), "heard", "round(x = shifted)") + constant("fp32", "half", milFloat(0.5f)) +
      line("tensor<bool, [1, 1, 1]>", "present", "greater(x = heard, y = half)") +
      constant(fp32({1, 1, 1}), "blank", scalar(float(blank))) +
      line("tensor<bool, [1, 1, 1]>", "after_blank", "equal(x = " + last + ", y = blank)");
  // Chatty: while a tone lasts the answer is the heard token after a blank, otherwise the last
  // token plus one, so 5 is followed by 6 and 7. Such a frame gives no blank until that count
  // reaches the blank id, so a decoding loop needs its own limit on tokens per frame to move on
  // sooner.
  if (chatty) {
    body += line(fp32({1, 1, 1}), "next", "add(x = " + last + ", y = one)") +
            line(fp32({1, 1, 1}), "counted", "select(cond = after_blank, a = heard, b = next)") +
            line(fp32({1, 1, 1}), "spoken", "select(cond = present, a = counted, b = blank)");
  } else {
    // With 3 heard and 3 last, fresh is false and the answer is the blank. A tone held over
    // several frames therefore yields a single token, as long as the caller keeps feeding the last
    // token emitted.
    body += line("tensor<bool, [1, 1, 1]>", "fresh", "not_equal(x = heard, y = " + last + ")") +
            line("tensor<bool, [1, 1, 1]>", "emit", "logical_and(x = present, y = fresh)") +
            line(fp32({1, 1, 1}), "spoken", "select(cond = emit, a = heard, b = blank)");
  }
  if (!endOfUtterance) return body + line(fp32({1, 1, 1}), out, "identity(x = spoken)");
  // Silence after anything but a blank gives the end token in place of the blank; silence after a
  // blank stays blank. The end token is not the blank, so feeding it back during silence gives it
  // again.
  return body + line("tensor<bool, [1, 1, 1]>", "silent", "logical_not(x = present)") +
         line("tensor<bool, [1, 1, 1]>", "said", "logical_not(x = after_blank)") +
         line("tensor<bool, [1, 1, 1]>", "ended", "logical_and(x = silent, y = said)") +
         constant(fp32({1, 1, 1}), "end_token", scalar(float(*endOfUtterance))) +
         line(fp32({1, 1, 1}), out, "select(cond = ended, a = end_token, b = spoken)");
}

std::string tokenIdOutput(const std::string& token) {
  return line(i32({1, 1, 1}), "token_id", "cast(x = " + token + ", dtype = to_int)");
}

std::string logitsOutput(const std::string& token, int blank) {
  // One slot per id, blank included: blank 1024 gives 1025 slots, and a lower blank still leaves
  // room for ids up to 1024. The chosen slot alone holds 1, so an argmax over the last axis
  // returns the decision.
  const int64_t size = std::max(blank, 1024) + 1;
  return line(i32({1, 1, 1}), "token_index", "cast(x = " + token + ", dtype = to_int)") +
         constant("int32", "logit_count", std::to_string(size)) + constant("int32", "last_axis", "-1") +
         constant("fp32", "on", milFloat(1)) + constant("fp32", "off", milFloat(0)) +
         line(fp32({1, 1, 1, size}), "logits",
              "one_hot(indices = token_index, one_hot_vector_size = logit_count, axis = last_axis, on_value = on, "
              "off_value = off)");
}

void writeModel(const fs::path& folder, const std::set<std::string>& omit, const std::string& file,
                const std::string& text) {
  // omit is matched against the exact relative path passed here, so "encoder_int8.mlmodelc" alone
  // does not suppress "encoder/encoder_int8.mlmodelc".
  if (!omit.contains(file)) MLModelWriter().write(folder / file, text);
}

// ---- end-of-utterance family ------------------------------------------------

std::string eouEncoder(const EouModelOptions& o) {
  const int64_t F = o.melFrames, P = o.preCacheSize;
  // Whole division drops a leftover column: 17 / 4 gives 4 frames and 129 / 8 gives 16.
  const int frames = o.melFrames / o.melFramesPerOutput;
  const std::string channel = fp32({17, 1, 70, 512}), time = fp32({17, 1, 512, 8});
  const std::string params = fp32({1, kBands, F}) + " audio_signal, " + i32({1}) + " audio_length, " +
                             fp32({1, kBands, P}) + " pre_cache, " + channel + " cache_last_channel, " + time +
                             " cache_last_time, " + i32({1}) + " cache_last_channel_len";
  // The first column picked is half a step in, so a frame reads the middle of its group. The new
  // pre-cache is the last P columns of audio_signal: with F = 17 and P = 16, columns 1 to 16. P
  // must not exceed F, as the slice begins at F - P.
  const std::string body =
      basics() +
      toneFrames("audio_signal", o.melFramesPerOutput / 2, o.melFramesPerOutput, frames, o.hiddenSize, false,
                 "encoded_output") +
      intTensor("cache_begin", {0, 0, F - P}) + intTensor("cache_end", {1, kBands, F}) +
      line(fp32({1, kBands, P}), "new_pre_cache", "slice_by_index(x = audio_signal, begin = cache_begin, end = cache_end)") +
      plusOne("cache_last_channel", "new_cache_last_channel", channel) +
      plusOne("cache_last_time", "new_cache_last_time", time) +
      plusOneInt("cache_last_channel_len", "new_cache_last_channel_len");
  return program(params, body,
                 "encoded_output, new_pre_cache, new_cache_last_channel, new_cache_last_time, "
                 "new_cache_last_channel_len");
}

// Inputs and outputs share this type, so a returned state can be fed straight back.
const std::string kEouState = "tensor<fp32, [1, 1, 640]>";

std::string stateOutputs() { return plusOne("h_in", "h_out", kEouState) + plusOne("c_in", "c_out", kEouState); }

std::string eouDecoder() {
  const std::string params = i32({1, 1}) + " targets, " + i32({1}) + " target_length, " + kEouState + " h_in, " +
                             kEouState + " c_in";
  // The decoder output depends on targets alone and the state just counts up beside it, so wrong
  // state handling shows in h_out and c_out, not in the tokens.
  return program(params, basics() + predictionBody("targets", 640, true, "decoder") + stateOutputs(),
                 "decoder, h_out, c_out");
}

std::string eouJoint(const EouModelOptions& o) {
  const std::string params = fp32({1, o.hiddenSize, 1}) + " encoder_step, " + fp32({1, 640, 1}) + " decoder_step";
  // decoder_step is one step of the decoder's two. Its 640 elements are equal, so the mean gives
  // back the fed token, or seven less if the stale step was taken.
  const std::string body =
      basics() + intTensor("last_axis_1", {1}) +
      line(fp32({1, 1, 1}), "last_token", "reduce_mean(x = decoder_step, axes = last_axis_1, keep_dims = keep)") +
      jointDecision("encoder_step", "last_token", kEouBlank, o.chatty, kEouEnd, "decision") + tokenIdOutput("decision");
  return program(params, body, "token_id");
}

std::string eouFused(const EouModelOptions& o) {
  const std::string params = i32({1, 1}) + " targets, " + kEouState + " h_in, " + kEouState + " c_in, " +
                             fp32({1, o.hiddenSize, 1}) + " encoder_step";
  // Takes the last token from targets directly, so there is no step to choose. The decision is the
  // same jointDecision as in eouJoint, so a change to the rule reaches both routes.
  const std::string body = basics() + tokenValue("targets", "last_token") +
                           jointDecision("encoder_step", "last_token", kEouBlank, o.chatty, kEouEnd, "decision") +
                           tokenIdOutput("decision") + stateOutputs();
  return program(params, body, "token_id, h_out, c_out");
}

// ---- English Nemotron family ------------------------------------------------

std::string nemotronMetadata(const NemotronModelOptions& o) {
  auto shape = [](const std::vector<int64_t>& s) { return mil::ints(s); };
  // total_mel_frames and the cache shapes repeat what nemotronEncoder declares for its inputs from
  // the same options, so the two have to change together.
  return "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " + std::to_string(o.chunkMelFrames) +
         ", \"chunk_ms\": " + std::to_string(o.chunkMs) + ", \"pre_encode_cache\": " + std::to_string(o.preEncodeCache) +
         ", \"total_mel_frames\": " + std::to_string(o.chunkMelFrames + o.preEncodeCache) +
         ", \"vocab_size\": 1024, \"blank_idx\": " + std::to_string(o.blankIdx) +
         ", \"encoder_dim\": " + std::to_string(o.encoderDim) + ", \"decoder_hidden\": " +
         std::to_string(o.decoderHidden) + ", \"decoder_layers\": " + std::to_string(o.decoderLayers) +
         ", \"cache_channel_shape\": " + shape(o.cacheChannelShape) + ", \"cache_time_shape\": " +
         shape(o.cacheTimeShape) + "}";
}

std::string nemotronEncoder(const NemotronModelOptions& o) {
  const int64_t total = o.chunkMelFrames + o.preEncodeCache;
  const std::string channel = fp32(o.cacheChannelShape), time = fp32(o.cacheTimeShape);
  const std::string params = fp32({1, kBands, total}) + " mel, " + i32({1}) + " mel_length, " + channel +
                             " cache_channel, " + time + " cache_time, " + i32({1}) + " cache_len";
  // The picks start past the cached columns and read one of every 8 new ones. With a cache of 9
  // and a 56-column chunk the input is 65 wide, and the 7 frames read columns 13, 21 and on to 61.
  const std::string body = basics() +
                           toneFrames("mel", o.preEncodeCache + 4, 8, o.chunkMelFrames / 8, o.encoderDim,
                                      o.zeroEncoder, "encoded") +
                           plusOne("cache_channel", "cache_channel_out", channel) +
                           plusOne("cache_time", "cache_time_out", time) + plusOneInt("cache_len", "cache_len_out");
  return program(params, body, "encoded, cache_channel_out, cache_time_out, cache_len_out");
}

std::string nemotronState(const NemotronModelOptions& o) { return fp32({o.decoderLayers, 1, o.decoderHidden}); }

std::string nemotronStateOutputs(const NemotronModelOptions& o) {
  return plusOne("h_in", "h_out", nemotronState(o)) + plusOne("c_in", "c_out", nemotronState(o));
}

std::string nemotronTokenParams(const NemotronModelOptions& o) {
  // Decoder and fused model begin with these same inputs, so a caller can prepare token and state
  // alike for either.
  return i32({1, 1}) + " token, " + i32({1}) + " token_length, " + nemotronState(o) + " h_in, " + nemotronState(o) +
         " c_in";
}

std::string nemotronDecoder(const NemotronModelOptions& o) {
  // The false puts the meaningful step first, the reverse of eouDecoder.
  return program(nemotronTokenParams(o),
                 basics() + predictionBody("token", o.decoderHidden, false, "decoder_out") + nemotronStateOutputs(o),
                 "decoder_out, h_out, c_out");
}

std::string nemotronJoint(const NemotronModelOptions& o) {
  const std::string params = fp32({1, o.encoderDim, 1}) + " encoder, " + fp32({1, o.decoderHidden, 1}) + " decoder";
  // No end token is passed, so silence gives the blank whatever came before it.
  const std::string body =
      basics() + intTensor("last_axis_1", {1}) +
      line(fp32({1, 1, 1}), "last_token", "reduce_mean(x = decoder, axes = last_axis_1, keep_dims = keep)") +
      jointDecision("encoder", "last_token", o.blankIdx, o.chatty, std::nullopt, "decision") +
      logitsOutput("decision", o.blankIdx);
  return program(params, body, "logits");
}

std::string nemotronFused(const NemotronModelOptions& o) {
  const std::string params = nemotronTokenParams(o) + ", " + fp32({1, o.encoderDim, 1}) + " encoder";
  // The state rises whatever the decision is, so a loop that keeps it after a blank ends with a
  // higher count than one that keeps it only after a token.
  const std::string body = basics() + tokenValue("token", "last_token") +
                           jointDecision("encoder", "last_token", o.blankIdx, o.chatty, std::nullopt, "decision") +
                           logitsOutput("decision", o.blankIdx) + nemotronStateOutputs(o);
  return program(params, body, "logits, h_out, c_out");
}


// ---- model packages (MIL.proto) ------------------------------------------------

constexpr int kProtoInt32 = 23, kProtoFloat32 = 11, kProtoString = 2;

// The literal numbers in the ProtoMessage calls from here on are protobuf field numbers and have
// to match the schema; with a wrong one a value is read as another field or skipped.
ProtoMessage protoTensorType(int dataType, const std::vector<int64_t>& dims) {
  ProtoMessage type;
  type.varint(1, uint64_t(dataType));
  // A scalar has no dims and writes no rank, which protobuf reads as the default 0.
  if (!dims.empty()) type.varint(2, dims.size());
  for (int64_t d : dims) {
    // A size is wrapped twice, in an inner message and then in the dimension. Dimensions are
    // appended in order, and that order is the shape.
    ProtoMessage dim, inner;
    dim.message(1, inner.varint(1, uint64_t(d)));
    type.message(3, dim);
  }
  return type;
}
ProtoMessage protoValueType(int dataType, const std::vector<int64_t>& dims) {
  return ProtoMessage().message(1, protoTensorType(dataType, dims));
}
ProtoMessage protoNamed(const std::string& name, int dataType, const std::vector<int64_t>& dims) {
  return ProtoMessage().bytes(1, name).message(2, protoValueType(dataType, dims));
}
// member chooses the list that holds the values: 1 for floats, 2 for ints and 4 for strings, as
// the helpers below pass it. It has to agree with dataType, which only declares the type.
ProtoMessage protoImmediate(int dataType, const std::vector<int64_t>& dims, uint32_t member, const ProtoMessage& values) {
  ProtoMessage tensor, immediate;
  tensor.message(member, values);
  immediate.message(1, tensor);
  return ProtoMessage().message(2, protoValueType(dataType, dims)).message(3, immediate);
}
ProtoMessage protoString(const std::string& s) { return protoImmediate(kProtoString, {}, 4, ProtoMessage().bytes(1, s)); }
// Gives a one-dimensional tensor as long as the list: {1, 640, 1} has shape [3].
ProtoMessage protoInts(const std::vector<int64_t>& values) {
  return protoImmediate(kProtoInt32, {int64_t(values.size())}, 2,
                        ProtoMessage().packedVarints(1, std::vector<uint64_t>(values.begin(), values.end())));
}
ProtoMessage protoFloat(float value) { return protoImmediate(kProtoFloat32, {}, 1, ProtoMessage().packedFloats(1, {value})); }
// Refers by name to a function input or an earlier operation's output, while protoByValue carries
// a constant inside the argument, so constants need no operations of their own.
ProtoMessage protoByName(const std::string& name) { return ProtoMessage().message(1, ProtoMessage().bytes(1, name)); }
ProtoMessage protoByValue(const ProtoMessage& value) { return ProtoMessage().message(1, ProtoMessage().message(2, value)); }

// One operation of the package. Later operations refer to the name held inside output; the name
// field is only stored as an attribute.
struct ProtoOp {
  std::string type, name;
  std::vector<std::pair<std::string, ProtoMessage>> inputs;
  ProtoMessage output;
};

ProtoMessage protoOperation(const ProtoOp& op) {
  ProtoMessage m;
  m.bytes(1, op.type);
  // These are map entries keyed by parameter name, such as "x" or "reps", so list order carries no
  // meaning, but of two entries with one key a reader keeps only the last.
  for (const auto& [key, argument] : op.inputs) m.entry(2, key, argument);
  m.message(3, op.output);
  m.entry(5, "name", protoString(op.name));
  return m;
}

// ---- multilingual family -----------------------------------------------------

constexpr int64_t kProjection = 640;

std::string multilingualMetadata(const MultilingualModelOptions& o) {
  // The vocabulary size equals the blank id, so the blank is the first id past it. decoder_hidden
  // is a literal here and has to follow kProjection, the width the decoder and its state use.
  return "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " + std::to_string(o.chunkMelFrames) +
         ", \"chunk_ms\": " + std::to_string(o.chunkMs) + ", \"pre_encode_cache\": " + std::to_string(o.preEncodeCache) +
         ", \"total_mel_frames\": " + std::to_string(o.chunkMelFrames + o.preEncodeCache) +
         ", \"vocab_size\": " + std::to_string(o.blankIdx) + ", \"blank_idx\": " + std::to_string(o.blankIdx) +
         ", \"encoder_dim\": " + std::to_string(o.encoderDim) + ", \"decoder_hidden\": 640, \"decoder_layers\": " +
         std::to_string(o.decoderLayers) + ", \"cache_channel_shape\": " + mil::ints(o.cacheChannelShape) +
         ", \"cache_time_shape\": " + mil::ints(o.cacheTimeShape) +
         ", \"num_prompts\": 128, \"default_prompt_id\": 101, \"prompt_dictionary\": {\"auto\": 101, \"en\": 1, "
         "\"es\": 2, \"ja\": 3}, \"lang_tag_token_ids\": [" +
         std::to_string(kSpanishTag) + ", " + std::to_string(kEnglishTag) + "]}";
}

std::string fp16(const std::vector<int64_t>& shape) { return tensorType("fp16", shape); }

std::string multilingualEncoder(const MultilingualModelOptions& o) {
  const int64_t total = o.chunkMelFrames + o.preEncodeCache, frames = o.chunkMelFrames / 8;
  // Core ML states hold fp16 values, so the caches change type as well as place when the model is
  // stateful.
  const std::string channel = o.stateful ? fp16(o.cacheChannelShape) : fp32(o.cacheChannelShape);
  const std::string time = o.stateful ? fp16(o.cacheTimeShape) : fp32(o.cacheTimeShape);
  std::string params = fp32({1, kBands, total}) + " mel, " + i32({1}) + " mel_length, " + i32({1}) + " cache_len, " +
                       i32({1}) + " prompt_id";
  std::string body = basics() + toneFrames("mel", o.preEncodeCache + 4, 8, int(frames), o.encoderDim, false, "encoded");
  std::string outputs = "encoded";
  if (o.projection) {
    // Projected frames have time on axis 1 and width last, [1, frames, 640], the reverse of
    // "encoded". They are tiled from the frame_token that toneFrames defined, so both outputs
    // carry the same tokens.
    body += intTensor("proj_shape", {1, frames, 1}) +
            line(fp32({1, frames, 1}), "proj_column", "reshape(x = frame_token, shape = proj_shape)") +
            intTensor("proj_spread", {1, 1, kProjection}) +
            line(fp32({1, frames, kProjection}), "encoder_proj", "tile(x = proj_column, reps = proj_spread)");
    outputs += ", encoder_proj";
  }
  body += plusOneInt("cache_len", "cache_len_out");
  if (o.stateful) {
    // The channel and time caches leave the ordinary inputs and outputs and live in the model's
    // state; cache_len still passes through the caller.
    params = "state<" + channel + "> cache_channel, state<" + time + "> cache_time, " + params;
    // one_half is 1.0 in half precision (0x1p+0), not 0.5, so a state rises by one per prediction
    // as the plain caches do. Each state is read, raised and then written back, and the write
    // binds no result.
    body += constant("fp16", "one_half", "0x1p+0") +
            line(channel, "channel_now", "read_state(input = cache_channel)") +
            line(channel, "channel_next", "add(x = channel_now, y = one_half)") +
            "            write_state(data = channel_next, input = cache_channel)[name = string(\"write_channel\")];\n" +
            line(time, "time_now", "read_state(input = cache_time)") +
            line(time, "time_next", "add(x = time_now, y = one_half)") +
            "            write_state(data = time_next, input = cache_time)[name = string(\"write_time\")];\n";
    std::string text = program(params, body, outputs + ", cache_len_out");
    // States need the iOS 18 opset, so the tag in the finished text is swapped. 7 is the length of
    // "<ios17>"; if the text lacked it, find would return npos and replace would throw
    // std::out_of_range.
    return text.replace(text.find("<ios17>"), 7, "<ios18>");
  }
  params += ", " + channel + " cache_channel, " + time + " cache_time";
  body += plusOne("cache_channel", "cache_channel_out", channel) + plusOne("cache_time", "cache_time_out", time);
  return program(params, body, outputs + ", cache_len_out, cache_channel_out, cache_time_out");
}

std::string multilingualState(const MultilingualModelOptions& o) { return fp32({o.decoderLayers, 1, kProjection}); }

std::string multilingualTokenParams(const MultilingualModelOptions& o) {
  return i32({1, 1}) + " token, " + i32({1}) + " token_length, " + multilingualState(o) + " h_in, " +
         multilingualState(o) + " c_in";
}

std::string multilingualStateOutputs(const MultilingualModelOptions& o) {
  return plusOne("h_in", "h_out", multilingualState(o)) + plusOne("c_in", "c_out", multilingualState(o));
}

// `frame` (a [1, rows, width] array whose every element of a row is that
// frame's token + 1, reduced over `axis`) and the last token `last`
// [1, 1, 1] → `out` [1, rows, 1]: the tone-speech joint decision, row by row.
std::string rowDecision(const std::string& frame, int64_t axis, int64_t rows, const std::string& last, int blank,
                        bool chatty, const std::string& out) {
  const std::string row = fp32({1, rows, 1}), flags = "tensor<bool, [1, " + std::to_string(rows) + ", 1]>";
  // All rows are judged against the one last token. With last 1 and rows hearing 0, 3, 3 the plain
  // rule gives blank, 3, 3: the second 3 was judged before the first became the last token, so a
  // loop that took every row would repeat it.
  std::string body =
      intTensor("frame_axis", {axis}) +
      line(row, "frame_value", "reduce_mean(x = " + frame + ", axes = frame_axis, keep_dims = keep)") +
      line(row, "shifted", "sub(x = frame_value, y = one)") + line(row, "heard", "round(x = shifted)") +
      constant("fp32", "half", milFloat(0.5f)) + line(flags, "present", "greater(x = heard, y = half)") +
      constant(row, "blank", milFloats(std::vector<float>(size_t(rows), float(blank)), {1, rows, 1}));
  if (chatty) {
    // The last token is one value for all rows, so it needs a [1, 1, 1] blank to compare with; the
    // select then broadcasts next over the rows.
    body += constant(fp32({1, 1, 1}), "blank_one", scalar(float(blank))) +
            line("tensor<bool, [1, 1, 1]>", "after_blank", "equal(x = " + last + ", y = blank_one)") +
            line(fp32({1, 1, 1}), "next", "add(x = " + last + ", y = one)") +
            line(row, "counted", "select(cond = after_blank, a = heard, b = next)") +
            line(row, out, "select(cond = present, a = counted, b = blank)");
    return body;
  }
  return body + line(flags, "fresh", "not_equal(x = heard, y = " + last + ")") +
         line(flags, "emit", "logical_and(x = present, y = fresh)") +
         line(row, out, "select(cond = emit, a = heard, b = blank)");
}

std::string rowLogits(const std::string& token, int64_t rows, int blank) {
  // The size follows the blank id alone, without the floor of 1025 that logitsOutput has.
  const int64_t size = int64_t(blank) + 1;
  return line(i32({1, rows, 1}), "token_index", "cast(x = " + token + ", dtype = to_int)") +
         constant("int32", "logit_count", std::to_string(size)) + constant("int32", "last_axis", "-1") +
         constant("fp32", "on", milFloat(1)) + constant("fp32", "off", milFloat(0)) +
         line(fp32({1, rows, 1, size}), "logits",
              "one_hot(indices = token_index, one_hot_vector_size = logit_count, axis = last_axis, on_value = on, "
              "off_value = off)");
}

std::string lastTokenOf(const std::string& decoder) {
  // The decoder repeats the fed token across its width, so the mean gives it back.
  return intTensor("hidden_axis", {1}) +
         line(fp32({1, 1, 1}), "last_token", "reduce_mean(x = " + decoder + ", axes = hidden_axis, keep_dims = keep)");
}

std::string multilingualDecoder(const MultilingualModelOptions& o) {
  // Gives a single step, unlike predictionBody, so there is no stale one to avoid.
  const std::string body = basics() + tokenValue("token", "last_value") + intTensor("width", {1, kProjection, 1}) +
                           line(fp32({1, kProjection, 1}), "decoder_out", "tile(x = last_value, reps = width)") +
                           multilingualStateOutputs(o);
  return program(multilingualTokenParams(o), body, "decoder_out, h_out, c_out");
}

std::string multilingualJoint(const MultilingualModelOptions& o) {
  const std::string params = fp32({1, o.encoderDim, 1}) + " encoder, " + fp32({1, kProjection, 1}) + " decoder";
  // A raw frame has its width on axis 1 and forms a single row.
  const std::string body = basics() + lastTokenOf("decoder") +
                           rowDecision("encoder", 1, 1, "last_token", o.blankIdx, o.chatty, "decision") +
                           rowLogits("decision", 1, o.blankIdx);
  return program(params, body, "logits");
}

// The fused models: the joint's decision on the fed token, from the raw frame
// ("encoder") or the projected one ("encoder_proj"); B2 answers the token.
std::string multilingualFused(const MultilingualModelOptions& o, bool projected, bool argmax) {
  const std::string input = projected ? fp32({1, 1, kProjection}) + " encoder_proj" : fp32({1, o.encoderDim, 1}) + " encoder";
  // The width lies on axis 2 of the projected frame and on axis 1 of the raw one; a mean over the
  // wrong axis would not reduce the frame to one value.
  std::string body = basics() + tokenValue("token", "last_token") +
                     rowDecision(projected ? "encoder_proj" : "encoder", projected ? 2 : 1, 1, "last_token",
                                 o.blankIdx, o.chatty, "decision") +
                     multilingualStateOutputs(o);
  // The argmax form returns the id itself as int32, the other a one-hot row whose argmax is that
  // id.
  body += argmax ? tokenIdOutput("decision") : rowLogits("decision", 1, o.blankIdx);
  return program(multilingualTokenParams(o) + ", " + input, body, std::string(argmax ? "token_id" : "logits") + ", h_out, c_out");
}

std::string multilingualBatchedJoint(const MultilingualModelOptions& o) {
  // The row count is fixed in the input shape, so a caller with fewer than batchWindow frames left
  // has to pad the window or use another model.
  const int64_t k = o.batchWindow;
  const std::string params = fp32({1, k, kProjection}) + " encoder_proj, " + fp32({1, kProjection, 1}) + " decoder";
  const std::string body = basics() + lastTokenOf("decoder") +
                           rowDecision("encoder_proj", 2, k, "last_token", o.blankIdx, o.chatty, "decision") +
                           rowLogits("decision", k, o.blankIdx);
  return program(params, body, "logits");
}

}  // namespace

std::string multilingualVocabularyJson(int blank) {
  std::string json = "{";
  // Words take ids 1 to kSpanishTag - 1, followed by the two tags and the blank. The U+2581 mark
  // is SentencePiece's sign for the start of a word. blank has to differ from the word and tag
  // ids, or the JSON repeats a key.
  for (int k = 1; k < kSpanishTag; ++k)
    json += (k > 1 ? ", " : "") + ("\"" + std::to_string(k) + "\": \"\u2581w" + std::to_string(k) + "\"");
  return json + ", \"" + std::to_string(kSpanishTag) + "\": \"<es>\", \"" + std::to_string(kEnglishTag) +
         "\": \"<en>\", \"" + std::to_string(blank) + "\": \"<blank>\"}";
}

void StreamingModelBuilder::writeMultilingual(const fs::path& folder, const MultilingualModelOptions& o) {
  fs::create_directories(folder);
  // Metadata given in the options replaces the generated text whole, so it can disagree with the
  // shapes of the models written beside it.
  if (!o.omit.contains("metadata.json"))
    writeText(folder / "metadata.json", o.metadataJson.value_or(multilingualMetadata(o)));
  writeModel(folder, o.omit, "encoder.mlmodelc", multilingualEncoder(o));
  const std::pair<const char*, std::string> models[] = {
      {"decoder", multilingualDecoder(o)},
      {"joint", multilingualJoint(o)},
      {"decoder_joint", multilingualFused(o, false, false)},
      {"decoder_joint_argmax", multilingualFused(o, false, true)},
      {"decoder_joint_noencproj", multilingualFused(o, true, false)},
      {"joint_noencproj_batched", multilingualBatchedJoint(o)},
  };
  // A model needs its bare name in o.models and its file name absent from o.omit: "joint" selects
  // it, "joint.mlmodelc" suppresses it. The encoder above depends on omit only.
  for (const auto& [name, text] : models)
    if (o.models.contains(name)) writeModel(folder, o.omit, std::string(name) + ".mlmodelc", text);
  if (!o.omit.contains("tokenizer.json")) writeText(folder / "tokenizer.json", multilingualVocabularyJson(o.blankIdx));
}

void StreamingModelBuilder::writeMultilingualDecoderPackage(const fs::path& folder, const MultilingualModelOptions& o) {
  // This is the graph of multilingualDecoder again, as protobuf, so the two have to change
  // together. Only the layer count is taken from the options; omit and models are not consulted.
  const std::vector<int64_t> state{o.decoderLayers, 1, kProjection};
  // Operations stand in order of use, since each refers by name to a function input or an earlier
  // output.
  const std::vector<ProtoOp> ops{
      {"cast", "token_float", {{"x", protoByName("token")}, {"dtype", protoByValue(protoString("fp32"))}},
       protoNamed("token_float", kProtoFloat32, {1, 1})},
      {"reshape", "last_value", {{"x", protoByName("token_float")}, {"shape", protoByValue(protoInts({1, 1, 1}))}},
       protoNamed("last_value", kProtoFloat32, {1, 1, 1})},
      {"tile", "decoder_out", {{"x", protoByName("last_value")}, {"reps", protoByValue(protoInts({1, kProjection, 1}))}},
       protoNamed("decoder_out", kProtoFloat32, {1, kProjection, 1})},
      {"add", "h_out", {{"x", protoByName("h_in")}, {"y", protoByValue(protoFloat(1))}},
       protoNamed("h_out", kProtoFloat32, state)},
      {"add", "c_out", {{"x", protoByName("c_in")}, {"y", protoByValue(protoFloat(1))}},
       protoNamed("c_out", kProtoFloat32, state)},
  };
  ProtoMessage block;
  // These names have to match outputs of the operations above.
  for (const char* output : {"decoder_out", "h_out", "c_out"}) block.bytes(2, output);
  for (const ProtoOp& op : ops) block.message(3, protoOperation(op));
  ProtoMessage function;
  function.message(1, protoNamed("token", kProtoInt32, {1, 1}))
      .message(1, protoNamed("token_length", kProtoInt32, {1}))
      .message(1, protoNamed("h_in", kProtoFloat32, state))
      .message(1, protoNamed("c_in", kProtoFloat32, state));
  // The opset name appears twice, as the function's choice and as the key of its block; the two
  // have to be equal for the block to be found.
  function.bytes(2, "CoreML7").entry(3, "CoreML7", block);
  ProtoMessage program;
  program.varint(1, 1).entry(2, "main", function);
  writeMLPackage(folder / "decoder.mlpackage", ProtoMessage().varint(1, 8).message(502, program).data());
}

// Token 1 gives band 64 and token 2 band 68. The tone's frequency and the encoder's table position
// both come from here, so a change moves them together. The step of 4 keeps the three-band windows
// apart.
int toneBand(int token) { return 60 + 4 * token; }

std::vector<float> toneSpeech(const std::vector<std::pair<int, int>>& segments) {
  std::vector<float> samples;
  for (const auto& [token, units] : segments) {
    // units becomes a size_t, so it must not be negative; zero adds no samples.
    const size_t count = size_t(units) * kToneUnitSamples;
    if (token == 0) {
      samples.insert(samples.end(), count, 0.0f);
      continue;
    }
    // The phase restarts with each segment, so a tone begins on a zero sample and stops wherever
    // its last cycle stands.
    const double step = 2 * M_PI * bandCentreHz(toneBand(token)) / 16000;
    for (size_t n = 0; n < count; ++n) samples.push_back(float(0.5 * std::sin(step * double(n))));
  }
  return samples;
}

std::string toneVocabularyJson() {
  // Words are numbered from 1, because 0 means silence both in the segments and in the joints. The
  // text after the word mark is what toneText writes.
  std::string json = "{";
  for (int k = 1; k <= kToneTokens; ++k)
    json += (k > 1 ? ", " : "") + ("\"" + std::to_string(k) + "\": \"\u2581w" + std::to_string(k) + "\"");
  return json + "}";
}

std::string toneText(const std::vector<std::pair<int, int>>& segments) {
  std::string text;
  int last = 0;
  for (const auto& [token, units] : segments) {
    // Silence leaves last as it was, so {1, 2}, {0, 1}, {1, 1}, {2, 1} gives "w1 w2": the second 1
    // adds nothing, as in the joint's rule when the last emitted token is fed back. A segment of
    // zero units makes no sound and changes neither text nor last.
    if (token != 0 && token != last && units > 0) text += (text.empty() ? "w" : " w") + std::to_string(token);
    if (units > 0) last = token == 0 ? last : token;
  }
  return text;
}

EouModelOptions eouModel(int chunkMs) {
  switch (chunkMs) {
    case 160:
      return EouModelOptions{.melFrames = 17, .preCacheSize = 16, .melFramesPerOutput = 4};
    case 320:
      return EouModelOptions{.melFrames = 64, .preCacheSize = 9, .melFramesPerOutput = 8};
    // Any other size gets these figures without an error: 129 / 8 gives 16 encoder frames, against
    // 4 for 160 and 8 for 320.
    default:
      return EouModelOptions{.melFrames = 129, .preCacheSize = 16, .melFramesPerOutput = 8};
  }
}

NemotronModelOptions nemotronModel(int chunkMs) {
  NemotronModelOptions options;
  options.chunkMs = chunkMs;
  // One mel column per 10 ms, so 560 ms gives 56 columns and 7 encoder frames. Under 80 ms the
  // encoder's division by 8 leaves no frame at all.
  options.chunkMelFrames = chunkMs / 10;
  return options;
}

void StreamingModelBuilder::writeEou(const fs::path& folder, const EouModelOptions& o) {
  writeModel(folder, o.omit, "streaming_encoder.mlmodelc", eouEncoder(o));
  // The decoder takes no options, as its shapes are the same for all chunk sizes.
  writeModel(folder, o.omit, "decoder.mlmodelc", eouDecoder());
  writeModel(folder, o.omit, "joint_decision.mlmodelc", eouJoint(o));
  // The fused model is added beside the separate decoder and joint, not in their place.
  if (o.writeFused) writeModel(folder, o.omit, "decoder_joint_decision_fused.mlmodelc", eouFused(o));
  if (!o.omit.contains("vocab.json")) writeText(folder / "vocab.json", toneVocabularyJson());
}

void StreamingModelBuilder::writeNemotron(const fs::path& folder, const NemotronModelOptions& o) {
  fs::create_directories(folder);
  // As in writeMultilingual, given metadata is written unchanged and is not checked against the
  // models.
  if (!o.omit.contains("metadata.json")) writeText(folder / "metadata.json", o.metadataJson.value_or(nemotronMetadata(o)));
  writeModel(folder, o.omit, "encoder/encoder_int8.mlmodelc", nemotronEncoder(o));
  writeModel(folder, o.omit, "decoder.mlmodelc", nemotronDecoder(o));
  writeModel(folder, o.omit, "joint.mlmodelc", nemotronJoint(o));
  if (o.writeFused) writeModel(folder, o.omit, "decoder_joint.mlmodelc", nemotronFused(o));
  if (!o.omit.contains("tokenizer.json")) writeText(folder / "tokenizer.json", toneVocabularyJson());
}

}  // namespace support
