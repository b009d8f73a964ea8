/*
 * Checks the parsing on literal texts and the folder lookup on real files under a temporary home.
 * The lookup test builds its state step by step: each stage adds to or replaces files of the one
 * before, so the order of its statements matters.
 */
#include "service/desktop_entry.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace service {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntry, TheProgramIsTheExecLinesFirstWord) {
  // An absent program means the text must be refused. In the escaped quote row the file holds \\"
  // which the entry's escapes reduce to \" and the word's quoting then to a plain quote.
  struct Row {
    const char* name;
    const char* text;
    std::optional<fs::path> program;
  } rows[] = {
      {"plain", "[Desktop Entry]\nName=Vantle\nExec=/opt/Vantle.app/bin/Electron %U\n", "/opt/Vantle.app/bin/Electron"},
      {"quoted with spaces", "[Desktop Entry]\nExec=\"/opt/Vantle Desktop.app/bin/Electron\" --x\n",
       "/opt/Vantle Desktop.app/bin/Electron"},
      {"escaped quote", "[Desktop Entry]\nExec=\"/opt/a\\\\\"b/Electron\"\n", "/opt/a\"b/Electron"},
      {"spaces around the key", "[Desktop Entry]\nExec = /opt/v/bin/Electron\n", "/opt/v/bin/Electron"},
      {"other groups come first", "[Desktop Action New]\nExec=/other\n[Desktop Entry]\nExec=/opt/v/bin/Electron\n",
       "/opt/v/bin/Electron"},
      {"hidden", "[Desktop Entry]\nExec=/opt/v/bin/Electron\nHidden=true\n", std::nullopt},
      {"relative program", "[Desktop Entry]\nExec=Electron\n", std::nullopt},
      {"no Exec", "[Desktop Entry]\nName=x\n", std::nullopt},
      {"unclosed quote", "[Desktop Entry]\nExec=\"/opt/v\n", std::nullopt},
      {"no entry group", "Exec=/opt/v/bin/Electron\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(desktopEntryProgram(row.text), row.program);
  }
}

class InstalledApplications : public support::TempHomeTest {
 protected:
  // Creates the file because only an existing program resolves. Calling it again for the same
  // folder rewrites the same file and returns the same path, so it also serves as the expected
  // value.
  fs::path program(const std::string& folder) {
    const fs::path path = tempHome.root() / folder / "bin" / "Electron";
    support::writeText(path, "#!/bin/sh\n");
    return path;
  }
  void entry(const fs::path& applications, const fs::path& target) {
    support::writeText(applications / "io.quorb.vantle.desktop.desktop",
                       "[Desktop Entry]\nType=Application\nExec=\"" + target.string() + "\" %U\n");
  }
};

TEST_F(InstalledApplications, TheUsersEntryComesBeforeTheSystemsAndLinksAreResolved) {
  const fs::path system = tempHome.root() / "system-share";
  tempHome.setEnv("XDG_DATA_DIRS", "relative/ignored:" + system.string());
  EXPECT_EQ(installedApplicationProgram("io.quorb.vantle.desktop"), std::nullopt);

  entry(system / "applications", program("System.app"));
  EXPECT_EQ(installedApplicationProgram("io.quorb.vantle.desktop"), program("System.app"));

  const fs::path link = tempHome.root() / "link-to-user-app";
  fs::create_symlink(program("User.app"), link);
  // From here both folders hold an entry, and the one under data must win. Its program is a link,
  // so the expected path is the link's target.
  entry(tempHome.root() / "data" / "applications", link);
  EXPECT_EQ(installedApplicationProgram("io.quorb.vantle.desktop"), program("User.app"));

  // An entry naming a program that is not there hides nothing behind it.
  entry(tempHome.root() / "data" / "applications", tempHome.root() / "gone" / "Electron");
  // The system entry still exists, but the first entry file found decides even when its program is
  // gone.
  EXPECT_EQ(installedApplicationProgram("io.quorb.vantle.desktop"), std::nullopt);
}

}  // namespace
}  // namespace service
