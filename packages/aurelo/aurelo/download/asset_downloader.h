#pragma once
// AssetDownloader: fetches single auxiliary files (a lexicon cache, say) from
// a fixed address to a fixed local file. One plain GET: no resume, no retry,
// no bearer token, no offline check, no content check beyond the status.
//
// Stateless; runs in the caller's thread. A caller must not ensure one
// destination from two threads at once. The payload functions may be called
// from any thread.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "aurelo/shared/app_logger.h"
#include "foundation/error.h"
#include "net/session.h"

namespace aurelo {

namespace fs = std::filesystem;

class AssetDownloader {
 public:
  using DataWriter = std::function<void(const std::string& bytes, const fs::path& destination)>;
  using FileMover = std::function<void(const fs::path& temporary, const fs::path& destination)>;

  // How the body is fetched and put in place.
  struct TransferMode {
    enum class Kind { data, file };
    Kind kind = Kind::data;
    DataWriter writer{};  // data: the whole body in memory, then written
    FileMover mover{};    // file: the body in a temporary file, then moved

    static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), {}}; }
    static TransferMode file(FileMover mover) { return {Kind::file, {}, std::move(mover)}; }
  };

  struct Descriptor {
    std::string description;
    net::URL remoteURL;
    fs::path destinationURL;
    bool skipIfExists = true;  // an existing entry is taken as the asset
    TransferMode transferMode;
  };

  class Error : public foundation::Error {
   public:
    Error(std::string description, int statusCode)
        : assetDescription_(std::move(description)), statusCode_(statusCode) {}
    int statusCode() const { return statusCode_; }  // -1: not an HTTP answer
    std::string description() const override {
      return "Unexpected response (status " + std::to_string(statusCode_) + ") while downloading " +
             assetDescription_;
    }
    std::string domain() const override { return "Aurelo.AssetDownloader.Error"; }
    int code() const override { return 0; }

   private:
    std::string assetDescription_;
    int statusCode_;
  };

  // Writes atomically (temporary file and rename); throws the write error.
  static const DataWriter& defaultDataWriter();
  // Removes anything at the destination first, then moves; throws either error.
  static const FileMover& defaultFileMover();

  static fs::path ensure(const Descriptor& descriptor, const net::Session& session,
                         const AppLogger& logger, std::stop_token stop = {});
  static std::string fetchData(const net::URL& from, const std::string& description,
                               const net::Session& session, const AppLogger& logger,
                               std::stop_token stop = {});
};

}  // namespace aurelo
