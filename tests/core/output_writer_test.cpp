#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kelvora/core/background_write.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string TEXT = "{\n  \"provider\": \"aws\"\n}";

fs::file_type type_of(const fs::path& path) { return fs::symlink_status(path).type(); }

std::size_t entries_in(const fs::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

// A character device of our own (major 1: 3 is null, 7 is full) where this process may
// make one, so no test ever writes at the machine's own /dev nodes; else the system's.
fs::path device(const TempDir& dir, const char* name, unsigned minor) {
  const fs::path own = dir / name;
  if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return own;
  return fs::path("/dev") / name;
}

// Everything a reader got from `open_reader` until the writer closed.
class Reader {
 public:
  explicit Reader(std::function<int()> open_reader)
      : thread_([this, open_reader] {
          const int fd = open_reader();
          if (fd < 0) return;
          char buffer[4096];
          ssize_t n;
          while ((n = ::read(fd, buffer, sizeof buffer)) > 0) received_.append(buffer, static_cast<std::size_t>(n));
          ::close(fd);
        }) {}
  std::string finish() {
    thread_.join();
    return received_;
  }

 private:
  std::string received_;
  std::thread thread_;
};

struct Case {
  const char* name;
  // Makes the target in `dir`; returns the path to write and the file that must then hold
  // the text (empty when the text goes into a stream).
  std::function<std::pair<fs::path, fs::path>(const TempDir&)> make;
  fs::file_type kept_type;  // what the written path must still be afterwards
};

TEST(OutputWriter, WritesEveryKindOfTargetWithoutReplacingIt) {
  const std::vector<Case> cases = {
      {"regular file",
       [](const TempDir& dir) {
         files::write_atomic(dir / "scan.json", "old");
         return std::pair{dir / "scan.json", dir / "scan.json"};
       },
       fs::file_type::regular},
      {"missing file in missing folders",
       [](const TempDir& dir) { return std::pair{dir / "out/sub/scan.json", dir / "out/sub/scan.json"}; },
       fs::file_type::regular},
      {"symlink to a file",
       [](const TempDir& dir) {
         files::write_atomic(dir / "real/scan.json", "old");
         fs::create_symlink("real/scan.json", dir / "link.json");
         return std::pair{dir / "link.json", dir / "real/scan.json"};
       },
       fs::file_type::symlink},
      {"chain of symlinks",
       [](const TempDir& dir) {
         files::write_atomic(dir / "real/scan.json", "old");
         fs::create_symlink(dir / "real/scan.json", dir / "real/second.json");
         fs::create_symlink("real/second.json", dir / "first.json");
         return std::pair{dir / "first.json", dir / "real/scan.json"};
       },
       fs::file_type::symlink},
      {"dangling symlink",
       [](const TempDir& dir) {
         fs::create_directories(dir / "real");
         fs::create_symlink("real/new.json", dir / "link.json");
         return std::pair{dir / "link.json", dir / "real/new.json"};
       },
       fs::file_type::symlink},
      {"null device",
       [](const TempDir& dir) { return std::pair{device(dir, "null", 3), fs::path()}; },
       fs::file_type::character},
      {"symlink to the null device",
       [](const TempDir& dir) {
         fs::create_symlink(device(dir, "null", 3), dir / "link");
         return std::pair{dir / "link", fs::path()};
       },
       fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto [path, holder] = c.make(dir);
    files::write_atomic(path, TEXT);
    EXPECT_EQ(type_of(path), c.kept_type);
    if (!holder.empty()) {
      EXPECT_EQ(files::read(holder), TEXT);
      for (const auto& entry : fs::directory_iterator(holder.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
}

TEST(OutputWriter, KeepsTheModeOfTheFileItReplaces) {
  TempDir dir;
  files::write_atomic(dir / "report.html", "old");
  fs::permissions(dir / "report.html", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  files::write_atomic(dir / "report.html", "new");
  EXPECT_EQ(fs::status(dir / "report.html").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Large files are handed to the disk in slices while they are written; what lands is
// still exactly what was appended, and an abandoned one still leaves nothing.
TEST(OutputWriter, LargeFilesWrittenInPiecesLandWholeOrNotAtAll) {
  TempDir dir;
  std::string expected;
  {
    files::OutputWriter writer(dir / "dump.json");
    for (int piece = 0; piece < 5; ++piece) {
      const std::string bytes(std::size_t{3} << 20 | static_cast<std::size_t>(piece), static_cast<char>('a' + piece));
      writer.append(bytes);
      expected += bytes;
    }
    writer.commit();
  }
  EXPECT_TRUE(files::read(dir / "dump.json") == expected);
  {
    files::OutputWriter abandoned(dir / "dump.json");
    abandoned.append(std::string(std::size_t{20} << 20, 'x'));
  }
  EXPECT_TRUE(files::read(dir / "dump.json") == expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(OutputWriter, AFullDeviceIsAFailureNamingThePath) {
  TempDir dir;
  const fs::path full = device(dir, "full", 7);
  try {
    files::write_atomic(full, TEXT);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "OSError");
    EXPECT_EQ(std::string(error.what()), "cannot write '" + full.string() + "': " + std::strerror(ENOSPC));
  }
  EXPECT_EQ(type_of(full), fs::file_type::character);
}

TEST(OutputWriter, WritesIntoAFifoWithAReader) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Reader reader([&fifo] { return ::open(fifo.c_str(), O_RDONLY); });
  // Large enough to fill the pipe's buffer several times over.
  const std::string big(1 << 20, 'x');
  files::OutputWriter writer(fifo);
  writer.append(big);
  writer.append(TEXT);
  writer.commit();
  EXPECT_EQ(reader.finish(), big + TEXT);
  EXPECT_EQ(type_of(fifo), fs::file_type::fifo);
}

// A write on the helper thread finishes before `finish` returns, and its error comes out
// there; a pipe whose reader left is such an error, not a signal that ends the process.
TEST(BackgroundWrite, FinishWaitsForTheWriteAndPassesOnItsError) {
  TempDir dir;
  files::BackgroundWrite good([&dir] { files::write_atomic(dir / "dump.json", TEXT); });
  good.finish();
  EXPECT_EQ(files::read(dir / "dump.json"), TEXT);

  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::thread reader([&pipe] { ::close(::open(pipe.c_str(), O_RDONLY)); });
  // More than the pipe holds, so the write outlasts the reader.
  files::BackgroundWrite broken([&pipe] { files::write_atomic(pipe, std::string(1 << 20, 'x')); });
  reader.join();
  try {
    broken.finish();
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "OSError");
    EXPECT_EQ(std::string(error.what()), "cannot write '" + pipe.string() + "': " + std::strerror(EPIPE));
  }
  struct sigaction pipe_signal {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_signal), 0);
  EXPECT_EQ(pipe_signal.sa_handler, SIG_DFL);
}

// Writers on many threads at once (the price downloads write their cache entries so): each
// file lands whole under its own name, and no temporary file is left behind.
TEST(OutputWriter, ConcurrentWritersEachLandTheirOwnFile) {
  const TempDir dir;
  constexpr int THREADS = 8;
  constexpr int FILES_EACH = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&dir, t] {
      for (int i = 0; i < FILES_EACH; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        files::write_atomic(dir / name, name);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(entries_in(dir.path()), static_cast<std::size_t>(THREADS * FILES_EACH));
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < FILES_EACH; ++i) {
      const std::string name = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(files::read(dir / name), name);
    }
}

TEST(OutputWriter, WritesIntoAListeningSocket) {
  TempDir dir;
  const fs::path path = dir / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  Reader reader([listener] { return ::accept(listener, nullptr, nullptr); });
  files::write_atomic(path, TEXT);
  EXPECT_EQ(reader.finish(), TEXT);
  ::close(listener);
  EXPECT_EQ(type_of(path), fs::file_type::socket);
}

TEST(OutputWriter, RefusesWhatItCannotWrite) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  files::write_atomic(dir / "plain", "x");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "folder", std::strerror(EISDIR)},
      {dir / "plain/scan.json", std::strerror(ENOTDIR)},
      {dir / "loop-a", std::strerror(ELOOP)},
  };
  for (const auto& [path, fragment] : cases) {
    for (const bool check_only : {true, false}) {
      SCOPED_TRACE(path.string() + (check_only ? " (check)" : " (write)"));
      try {
        if (check_only)
          files::check_writable(path);
        else
          files::write_atomic(path, TEXT);
        ADD_FAILURE() << "no error";
      } catch (const Error& error) {
        EXPECT_EQ(error.kind(), "OSError");
        EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
      }
    }
  }
  EXPECT_EQ(type_of(dir / "folder"), fs::file_type::directory);
  EXPECT_EQ(files::read(dir / "plain"), "x");
}

TEST(OutputWriter, CheckCreatesTheFoldersAndLeavesNoFile) {
  TempDir dir;
  files::check_writable(dir / "out/sub/scan.json");
  EXPECT_TRUE(fs::is_directory(dir / "out/sub"));
  EXPECT_EQ(entries_in(dir / "out/sub"), 0u);
  files::check_writable(device(dir, "null", 3));
  if (::geteuid() != 0) {  // permissions do not stop root
    fs::create_directories(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(files::check_writable(dir / "ro/x.json"), Error);
    EXPECT_THROW(files::check_writable(dir / "ro/deeper/x.json"), Error);
  }
}

// An interrupted write leaves the old file and no temporary file, and the process ends with
// the shell's status for the signal. Each case runs in a child the death test forks.
TEST(OutputWriterInterrupt, SigintAndSigtermRemoveTheTemporaryFile) {
  // A shell starts background jobs with SIGINT ignored, and the writer leaves an ignored
  // signal alone: this case wants the interactive default.
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    if (current.sa_handler == SIG_IGN) ::signal(signal, SIG_DFL);
  }
  for (const int signal : {SIGINT, SIGTERM}) {
    const TempDir dir;
    const fs::path out = dir / "out.json";
    files::write_atomic(out, "old");
    EXPECT_EXIT(
        {
          files::OutputWriter writer(out);
          writer.append(TEXT);
          ::raise(signal);
        },
        ::testing::ExitedWithCode(128 + signal), "");
    EXPECT_EQ(files::read(out), "old") << signal;
    EXPECT_EQ(entries_in(dir.path()), 1U) << signal;
  }
}

TEST(Files, ReadingAFolderSaysSo) {
  TempDir dir;
  try {
    files::read(dir.path());
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find(std::strerror(EISDIR)), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace kelvora
