/*
 * Supplies a fixed manifest of model files, built on the first call and shared by every later one.
 * It lists four .mlmodelc folders with the same five relative paths each, plus one JSON file at
 * the top level, which makes the 21 entries. The code here only states what the files should be;
 * it opens and hashes nothing.
 */
#include "stenor/runtimes/speaker_model_release.h"

namespace stenor {

// The speaker models the engine's tests also write (tests/support's
// DiarizerModelBuilder): the four models follow marker tones, which no real
// recording has. A test checks that the two stay the same files.
const std::vector<MeetingDiarizer::ArtifactFile>& speakerModelRelease() {
  // A row is the relative path, the size in bytes and the SHA-256 in lower-case hex. Size and
  // digest describe the same bytes, so a changed file needs both updated together. The rows stand
  // in byte order of their paths, which puts the lower-case plda-parameters.json last. The two
  // coremldata.bin files have the same sizes and digests in all four folders; only the other three
  // files differ between models.
  static const std::vector<MeetingDiarizer::ArtifactFile> files = {
      {"Embedding.mlmodelc/analytics/coremldata.bin", 28,
       "459e5c416fd6dcbaabdd158d420f7ba929917c4baf98f285ee6e36a3d447af57"},
      {"Embedding.mlmodelc/coremldata.bin", 83,
       "0080a9f7727726783617077919407ceec77865f5ae67d908b87ab0b42ef55fc9"},
      {"Embedding.mlmodelc/metadata.json", 262,
       "f640f341fa8c93b1df15da0914a67995a7b20e77f011d6163eca9b21d51f02cc"},
      {"Embedding.mlmodelc/model.mil", 1695,
       "6319e22748e601d7702f7b3ab78ef03da5009dc127c1785eea47d92b00ed8d0b"},
      {"Embedding.mlmodelc/weights/weight.bin", 6272,
       "11396b07d54e2c8396f3835501351c3d925881726bc9c06d6c3c41f1736ab0ae"},
      {"FBank.mlmodelc/analytics/coremldata.bin", 28,
       "459e5c416fd6dcbaabdd158d420f7ba929917c4baf98f285ee6e36a3d447af57"},
      {"FBank.mlmodelc/coremldata.bin", 83,
       "0080a9f7727726783617077919407ceec77865f5ae67d908b87ab0b42ef55fc9"},
      {"FBank.mlmodelc/metadata.json", 169,
       "1fb7c37fefde51da983ef1cfbbb4a4da5077c2c03daee157a8a69c5a812e0d42"},
      {"FBank.mlmodelc/model.mil", 1601,
       "a985bc913d65e829c786dd28b6ee68f78421af561acf80310af0ab07a5fec417"},
      {"FBank.mlmodelc/weights/weight.bin", 13568,
       "e114b2bfcf37599b47aed72b9971d2240e0a8b043027aa2a852f2ad4d1f5629d"},
      {"PldaRho.mlmodelc/analytics/coremldata.bin", 28,
       "459e5c416fd6dcbaabdd158d420f7ba929917c4baf98f285ee6e36a3d447af57"},
      {"PldaRho.mlmodelc/coremldata.bin", 83,
       "0080a9f7727726783617077919407ceec77865f5ae67d908b87ab0b42ef55fc9"},
      {"PldaRho.mlmodelc/metadata.json", 206,
       "e0cc5fe70bb16c237b5a29ffe3893f75148617b90bdeb90b0e192014f685ceda"},
      {"PldaRho.mlmodelc/model.mil", 378,
       "4a47066d04e13b0e2d426078fa0334414063d6439857e6fea401bd31bbf7e54c"},
      {"PldaRho.mlmodelc/weights/weight.bin", 131200,
       "1e1bd0c921205507aae88daedb2231ec9559a8114321be1d6d12e8ccf95b6db7"},
      {"Segmentation.mlmodelc/analytics/coremldata.bin", 28,
       "459e5c416fd6dcbaabdd158d420f7ba929917c4baf98f285ee6e36a3d447af57"},
      {"Segmentation.mlmodelc/coremldata.bin", 83,
       "0080a9f7727726783617077919407ceec77865f5ae67d908b87ab0b42ef55fc9"},
      {"Segmentation.mlmodelc/metadata.json", 222,
       "e783dd990f6d5781355acf005ef033e12aeff000408aecaa46b188bf87af07b3"},
      {"Segmentation.mlmodelc/model.mil", 2977,
       "aefabcc26a094249ffaba56faa7a45b423f2aeb2db01ad98cdb634e4a9b679d4"},
      {"Segmentation.mlmodelc/weights/weight.bin", 13952,
       "16d789aed3d010de4145c0084e127e17bcbf4893e46b2be84311ff4b9adabdca"},
      {"plda-parameters.json", 746,
       "e28d241408f6377293c1e3fd71753c238fffd751e606961f500648ad4676758b"},
  };
  // The reference stays valid until the static is destroyed at program exit, and since C++11
  // concurrent first calls still build the table only once.
  return files;
}

}  // namespace stenor
