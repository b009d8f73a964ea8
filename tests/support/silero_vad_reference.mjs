// ONNX Runtime (npm onnxruntime-node, CPU) on the Silero voice-activity
// network, chunk by chunk as the engine's detector feeds its model: each
// 4096-sample chunk is eight 512-sample windows, each given with the 64
// samples before it (zeros before the first chunk) and the LSTM state of the
// window before; the chunk's probability is the largest of its eight window
// probabilities (the converter's rule).
//
//   node silero_vad_reference.mjs ORT_DIR NETWORK.onnx SAMPLES.f32 OUT.f32
//   node silero_vad_reference.mjs ORT_DIR NETWORK.onnx SAMPLES.f32 --time SECONDS
//
// SAMPLES.f32: little-endian float32 16 kHz samples, a whole number of
// chunks. OUT.f32: per chunk 257 float32 values, the probability, then the
// hidden and the cell state after its last window. With --time, runs the
// chunks over and over for about SECONDS and prints "chunks_per_second N".
// ORT_DIR is the folder whose node_modules holds onnxruntime-node.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [ortDir, networkPath, samplesPath, outOrFlag, seconds] = process.argv.slice(2);
if (!ortDir || !networkPath || !samplesPath || !outOrFlag) {
  console.error('usage: silero_vad_reference.mjs ORT_DIR NETWORK.onnx SAMPLES.f32 (OUT.f32 | --time SECONDS)');
  process.exit(2);
}
const ort = createRequire(path.join(path.resolve(ortDir), 'package.json'))('onnxruntime-node');

const CHUNK = 4096, CONTEXT = 64, WINDOW = 512, HIDDEN = 128;
const bytes = readFileSync(samplesPath);
const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
if (samples.length % CHUNK !== 0) {
  console.error(`silero_vad_reference: ${samples.length} samples is not a whole number of chunks`);
  process.exit(1);
}
const chunks = samples.length / CHUNK;

const session = await ort.InferenceSession.create(networkPath, {
  executionProviders: ['cpu'], intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential',
});
const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);

// Runs every chunk from a zero state; calls onChunk(index, probability, state).
async function runAll(onChunk) {
  let state = new Float32Array(2 * HIDDEN);
  const padded = new Float32Array(CONTEXT + samples.length);
  padded.set(samples, CONTEXT);
  for (let c = 0; c < chunks; ++c) {
    let largest = 0;
    for (let w = 0; w < CHUNK / WINDOW; ++w) {
      const start = c * CHUNK + w * WINDOW;  // in `padded`, so the 64 samples before the window
      const input = new ort.Tensor('float32', padded.slice(start, start + CONTEXT + WINDOW), [1, CONTEXT + WINDOW]);
      const out = await session.run({ input, state: new ort.Tensor('float32', state, [2, 1, HIDDEN]), sr });
      largest = Math.max(largest, out.output.data[0]);
      state = Float32Array.from(out.stateN.data);
    }
    onChunk(c, largest, state);
  }
}

if (outOrFlag === '--time') {
  const budget = Number(seconds ?? 5);
  await runAll(() => {});  // warm-up
  let done = 0;
  const t0 = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < budget) {
    await runAll(() => {});
    done += chunks;
    elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  }
  console.log(`chunks_per_second ${(done / elapsed).toFixed(1)}`);
  console.log(`onnxruntime-node ${ort.env.versions.common}, 1 thread`);
} else {
  const result = new Float32Array(chunks * (1 + 2 * HIDDEN));
  await runAll((c, probability, state) => {
    result[c * 257] = probability;
    result.set(state, c * 257 + 1);
  });
  writeFileSync(outOrFlag, Buffer.from(result.buffer));
}
