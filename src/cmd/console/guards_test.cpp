#include "cmd/console/guards.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/test_support.hpp"
#include "platform/process.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataDirTest, OnlyAFolderOfItsOwnOrTheGatewaysIsTakenAndOnlyThoseHaveTheirModeSet) {
  testing::TempDir root;
  struct Case {
    const char* name;
    unsigned mode;
    std::vector<const char*> files;
    std::string refusal;  // empty: taken
    uid_t owner = 0;      // 0: this process's user; another runs only as root
  };
  const Case cases[] = {
      {"empty, private", 0755, {}, ""},
      {"the gateway's own, too open", 0777, {"gateway.lock", "notes.txt"}, ""},
      {"the console's state only", 0700, {"console.json"}, ""},
      // A runtime that ended at its start leaves its log alone.
      {"the runtime's logs only", 0750, {"logs/gateway.log", "logs/gateway.log.1"}, ""},
      {"logs of another program",
       0750,
       {"logs/gateway.log", "logs/app.log"},
       "holds files that are not a gateway's (such as \"logs\")"},
      {"shared by every user", 01777, {"someone-elses.txt"}, "is shared by every user (mode 1777)"},
      {"shared, marks planted", 01777, {"gateway.lock"}, "is shared by every user (mode 1777)"},
      {"group may write", 0770, {}, "can be written by other users (mode 770)"},
      {"another user's, with the gateway's marks",
       0750,
       {"console.json", "designs/plant/project.json"},
       "belongs to another user (uid 4321)",
       4321},
      // Its owner could still change what the gateway writes there.
      {"another user's, empty", 0750, {}, "belongs to another user (uid 4321)", 4321},
      {"other files",
       0750,
       {"photos"},
       "holds files that are not a gateway's (such as \"photos\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) continue;  // only root gives a folder away
    const fs::path dir = root / c.name;
    fs::create_directories(dir);
    for (const char* f : c.files) {
      fs::create_directories((dir / f).parent_path());
      ASSERT_TRUE(base::WriteFileAtomic(dir / f, "x"));
    }
    if (c.owner != 0) {
      ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const base::Status st = CheckDataDir(dir.string());
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.refusal), std::string::npos) << st.error().Message();
      EXPECT_NE(st.error().Message().find("nothing was installed"), std::string::npos);
    }
    // MakeDataDir sets the mode of the gateway's own folder only.
    const bool ours = IsGatewayDataDir(dir.string()) && c.refusal.empty();
    ASSERT_TRUE(MakeDataDir(dir.string()));
    EXPECT_EQ(ModeOf(dir), ours ? 0750u : c.mode);
  }
  EXPECT_TRUE(CheckDataDir((root / "not/yet/there").string()));
  ASSERT_TRUE(MakeDataDir((root / "not/yet/there").string()));
  EXPECT_EQ(ModeOf(root / "not/yet/there"), 0750u);
  ASSERT_TRUE(base::WriteFileAtomic(root / "a-file", "x"));
  EXPECT_FALSE(CheckDataDir((root / "a-file").string()));
  // The system's temporary folder and the root folder are never a data directory.
  EXPECT_FALSE(CheckDataDir("/tmp"));
  EXPECT_FALSE(CheckDataDir("/"));
}

TEST(DataDirTest, AGatewayRunByHandIsNamedAndTheServicesIsNot) {
  testing::TempDir root;
  const fs::path data = root / "data";
  fs::create_directories(data);
  EXPECT_FALSE(HoldsDataDir(data.string()));
  EXPECT_TRUE(RefuseHandRun(data.string(), "nothing was installed"));
  {
    platform::Process byHand = testui::HoldRunLock(data);
    const auto holder = HoldsDataDir(data.string());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, byHand.Pid());
    EXPECT_FALSE(holder->service);
    const base::Status st = RefuseHandRun(data.string(), "nothing was installed");
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().Message(),
        fmt::format(
            "the data folder {} is in use by a gateway run by hand (process {}: "
            "\"flock {}/gateway.lock sh -c sleep 60 runtime\"); nothing was installed. Stop it "
            "first: the service cannot run on a folder another gateway holds",
            data.string(), byHand.Pid(), data.string()));
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return !HoldsDataDir(data.string()); }));
  // The runtime the service manager started is the install's to stop.
  platform::Process service = testui::HoldRunLock(data, {"--service"});
  EXPECT_TRUE(RefuseHandRun(data.string(), "nothing was installed"));
}

// The lock table names the holder by device and inode; where the filesystem shows another device
// there (a btrfs subvolume), the inode and the holder's own open file name it.
TEST(DataDirTest, TheLockTableHolderIsFoundWhereItsDeviceNumberDiffers) {
  testing::TempDir root;
  const fs::path data = root / "data";
  fs::create_directories(data);
  platform::Process byHand = testui::HoldRunLock(data);
  struct stat lock {};
  ASSERT_EQ(::stat((data / "gateway.lock").c_str(), &lock), 0);
  const auto entry = [&](std::int64_t pid, std::string_view device, std::uint64_t inode) {
    return fmt::format("1: FLOCK  ADVISORY  WRITE {} {}:{} 0 EOF\n", pid, device, inode);
  };
  const std::string here = fmt::format("{:02x}:{:02x}", ::major(lock.st_dev), ::minor(lock.st_dev));
  // This process has the lock file open without its lock, as a refused second runtime or a
  // reader would: where its entry is another file's lock with the same inode, it holds nothing.
  const int reader = ::open((data / "gateway.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct Case {
    const char* name;
    std::string table;
    std::optional<std::int64_t> holder;
  };
  const Case cases[] = {
      {"same device", entry(byHand.Pid(), here, lock.st_ino), byHand.Pid()},
      {"other device, after a process with the file open but not locked",
       entry(::getpid(), "00:2f", lock.st_ino) + entry(byHand.Pid(), "00:2f", lock.st_ino),
       byHand.Pid()},
      {"other device, only a process with the file open but not locked",
       entry(::getpid(), "00:2f", lock.st_ino), std::nullopt},
      {"other device, only a process without the file", entry(1, "00:2f", lock.st_ino),
       std::nullopt},
      {"another inode", entry(byHand.Pid(), here, lock.st_ino + 1), std::nullopt},
      {"a waiter", "1: -> " + entry(byHand.Pid(), here, lock.st_ino).substr(3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LockTableHolder(c.table, lock.st_dev, lock.st_ino), c.holder);
  }
  ::close(reader);
}

}  // namespace
}  // namespace tarveloquin::cmd::console
