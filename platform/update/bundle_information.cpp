/*
 * Fills the record in stages, url first, so a stage that yields nothing leaves the earlier ones
 * intact.
 */
#include "update/bundle_information.h"

#include "service/main_bundle.h"
#include "service/property_list.h"

namespace update {

BundleInformation bundleInformation(const std::filesystem::path& bundle) {
  BundleInformation out;
  out.url = bundle;
  try {
    const auto info = service::readPropertyList(bundle / "Contents" / "Info.plist");
    // A root that is not a dictionary leaves info empty; the lookup below then finds nothing and
    // identifier stays unset.
    if (const auto* dictionary = info.asObject()) out.info = *dictionary;
  } catch (const std::exception&) {
    // No readable Info.plist: a bundle with an empty dictionary.
  }
  if (const auto found = out.info.find("CFBundleIdentifier"); found != out.info.end()) {
    if (const auto* text = found->second.asString()) out.identifier = *text;
  }
  return out;
}

BundleInformation mainBundleInformation() { return bundleInformation(service::mainBundle().url); }

}  // namespace update
