// ONNX Runtime (npm onnxruntime-node, CPU) on the conformer written by
// make_conformer.py: checks its output against our executor's on the same
// input, then times it at the given intra-op thread count.
//
//   node bench/conformer/ort_run.mjs /tmp/conformer [--threads 8] [--runs 5] [--json] [--profile PREFIX]
//
// --threads 0 leaves the intra-op thread count to ONNX Runtime (its default:
// every physical core).
//
// reads OUT/conformer.onnx (+ .data), OUT/mel.npy, OUT/out/encoded.npy (our
// output, left there by make_conformer.py) and OUT/call.txt.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';

// onnxruntime-node lives in bench/conformer/ort/node_modules (not committed).
const ort = createRequire(new URL('./ort/', import.meta.url))('onnxruntime-node');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at < 0 ? fallback : Number(process.argv[at + 1]);
}

// A little-endian float32 .npy in C order: magic, version, header length, header.
function readNpy(path) {
  const bytes = readFileSync(path);
  const wide = bytes[6] >= 2;
  const headerLength = wide ? bytes.readUInt32LE(8) : bytes.readUInt16LE(8);
  const start = (wide ? 12 : 10) + headerLength;
  const header = bytes.toString('latin1', wide ? 12 : 10, start);
  if (!header.includes("'<f4'") || header.includes("'fortran_order': True")) throw new Error(`${path}: not a C-order float32 array`);
  const dims = header.match(/'shape': \(([^)]*)\)/)[1].split(',').filter((s) => s.trim()).map(Number);
  const data = new Float32Array(bytes.buffer.slice(bytes.byteOffset + start, bytes.byteOffset + bytes.length));
  return { dims, data };
}

const out = process.argv[2] ?? '/tmp/conformer';
const threads = option('--threads', 8);
const runs = option('--runs', 5);
const [gflop, seconds] = readFileSync(join(out, 'call.txt'), 'utf8').trim().split(/\s+/).map(Number);

// --profile PREFIX: ONNX Runtime's own profile of the timed calls, summed per
// op type and printed as JSON (time per call, in ms).
const profileAt = process.argv.indexOf('--profile');
const profilePrefix = profileAt < 0 ? null : process.argv[profileAt + 1];
const session = await ort.InferenceSession.create(join(out, 'conformer.onnx'), {
  executionProviders: ['cpu'],
  ...(threads > 0 ? { intraOpNumThreads: threads } : {}),
  interOpNumThreads: 1,
  executionMode: 'sequential',
  graphOptimizationLevel: 'all',
  ...(profilePrefix ? { enableProfiling: true, profileFilePrefix: profilePrefix } : {}),
});
const mel = readNpy(join(out, 'mel.npy'));
const feeds = { mel: new ort.Tensor('float32', mel.data, mel.dims) };

const ours = readNpy(join(out, 'out', 'encoded.npy'));
const theirs = (await session.run(feeds)).encoded;
if (theirs.dims.join() !== ours.dims.join()) throw new Error(`shapes differ: ${theirs.dims} vs ${ours.dims}`);
let err = 0;
for (let k = 0; k < ours.data.length; ++k) err = Math.max(err, Math.abs(ours.data[k] - theirs.data[k]));
console.log(`agreement: max |ours - onnxruntime| = ${err.toExponential(2)} (outputs are layer-normalised, so O(1))`);
if (!(err < 1e-2)) {
  console.error('outputs disagree');
  process.exit(1);
}

await session.run(feeds); // warm-up
const times = [];
for (let k = 0; k < runs; ++k) {
  const start = process.hrtime.bigint();
  await session.run(feeds);
  times.push(Number(process.hrtime.bigint() - start) / 1e9);
}
times.sort((a, b) => a - b);
const [best, median] = [times[0], times[Math.floor(times.length / 2)]];
if (profilePrefix) {
  session.endProfiling();
  const dir = dirname(profilePrefix);
  const file = readdirSync(dir).filter((f) => join(dir, f).startsWith(profilePrefix) && f.endsWith('.json')).sort().pop();
  const events = JSON.parse(readFileSync(join(dir, file), 'utf8'));
  // The timed calls only: the check and the warm-up come first.
  const starts = events.filter((e) => e.cat === 'Session' && e.name === 'model_run').map((e) => e.ts).sort((a, b) => a - b);
  const from = starts[2];
  const byType = {};
  for (const e of events) {
    if (e.cat !== 'Node' || !e.name.endsWith('_kernel_time') || e.ts < from) continue;
    const type = e.args.op_name;
    byType[type] = (byType[type] ?? 0) + e.dur / 1000 / runs;
  }
  console.log(JSON.stringify({ profile_ms_per_call: byType }));
  process.exit(0);
}
if (process.argv.includes('--json')) {
  console.log(JSON.stringify({ threads, times_ms: times.map((t) => t * 1000) }));
  process.exit(0);
}
console.log(`onnxruntime-node ${ort.env.versions.node}, ${threads} threads: ${(best * 1000).toFixed(0)} ms per call ` +
  `(best of ${runs}; median ${(median * 1000).toFixed(0)} ms), ${(seconds / best).toFixed(1)}x real time, ${(gflop / best).toFixed(0)} GFLOP/s`);
