// stages: the package stages alone, in one process, on the benchmark's
// packages.
//
//   stages UTF16_PACKAGE ANSI_PACKAGE REPETITIONS
//
// Prints one line per stage: name, bytes per run, and the seconds of each
// run (after one untimed run that warms the memory), tab-separated; and one
// line "first-touch" for the machine's cost of touching fresh memory.
//
// Touching freshly mapped memory is slow on some virtual machines; what the
// stage itself costs is what matters here, so the allocator is told to keep
// freed memory (a stage that returns a new buffer then gets warm pages), and
// the first-touch line shows the machine's side apart.
#include <malloc.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "package/dictionary_document.h"
#include "package/package_format.h"
#include "package/package_reader.h"
#include "package/text_decoding.h"

namespace {

namespace package = korvella::package;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

double Time(const std::function<void()>& setup,
            const std::function<void()>& run) {
  setup();
  const Clock::time_point start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* name, size_t bytes, int repetitions,
            const std::function<void()>& setup,
            const std::function<void()>& run) {
  Time(setup, run);
  std::printf("%s\t%zu\t", name, bytes);
  for (int i = 0; i < repetitions; ++i) {
    std::printf("%s%.6f", i == 0 ? "" : ",", Time(setup, run));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Frees the text's storage before the next run allocates its own (moving an
// empty string in would keep the storage, and the next run would take
// fresh memory instead).
void Release(std::u16string& text) { std::u16string().swap(text); }

// Fresh anonymous pages, written once: the price of first touch.
void ReportFirstTouch(int repetitions) {
  constexpr size_t kBytes = size_t{256} << 20;
  std::printf("first-touch\t%zu\t", kBytes);
  for (int i = 0; i < repetitions; ++i) {
    void* block = nullptr;
    const double seconds = Time(
        [&] {
          block = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (block == MAP_FAILED) throw std::bad_alloc();
        },
        [&] { std::memset(block, i + 1, kBytes); });
    munmap(block, kBytes);
    std::printf("%s%.6f", i == 0 ? "" : ",", seconds);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: stages UTF16_PACKAGE ANSI_PACKAGE REPETITIONS\n";
    return 2;
  }
  // Freed memory stays with the process and is handed out again.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT32_MAX);
  const int repetitions = std::max(1, std::atoi(argv[3]));
  try {
    const char* key_u = std::getenv("KORVELLA_KEY_TEXT_U");
    if (key_u == nullptr) throw std::runtime_error("KORVELLA_KEY_TEXT_U unset");
    const package::KeyTexts keys{std::string(key_u), std::nullopt};
    const package::CodePage& code_page = package::CodePage::Get(1252);

    const std::vector<uint8_t> scrambled = ReadFile(argv[1]);
    if (scrambled.size() <= package::kHeaderSize) {
      throw std::runtime_error("the UTF-16 package is not scrambled");
    }
    const std::string suffix(reinterpret_cast<const char*>(scrambled.data()) +
                                 package::kKeySuffixOffset,
                             package::kKeySuffixLength);
    const int flag = scrambled[package::kFlagOffset];
    std::vector<uint8_t> plain;
    Report(
        "GetDecode", scrambled.size() - package::kHeaderSize, repetitions,
        [] {},
        [&] { package::GetDecode(scrambled, &plain, suffix, flag, keys); });

    std::u16string text;
    Report(
        "BytesToText UTF-16", plain.size(), repetitions, [&] { Release(text); },
        [&] { text = package::BytesToText(plain, code_page); });

    const std::vector<uint8_t> ansi = ReadFile(argv[2]);
    std::u16string ansi_text;
    Report(
        "BytesToText ANSI", ansi.size(), repetitions,
        [&] { Release(ansi_text); },
        [&] { ansi_text = package::BytesToText(ansi, code_page); });
    if (ansi_text != text) {
      throw std::runtime_error("the two packages do not hold the same text");
    }
    Release(ansi_text);

    std::u16string copy;
    std::unique_ptr<package::DictionaryDocument> document;
    Report(
        "document load", text.size() * sizeof(char16_t), repetitions,
        [&] {
          document = std::make_unique<package::DictionaryDocument>();
          copy = text;
        },
        [&] { document->Load(std::move(copy)); });
    document->ReadDictionaryDescription();  // raises for a broken document
    // The same text parsed in pieces, on as many threads as the installer
    // takes at most (each piece at least as long as the installer's).
    constexpr int kWorkers = 8;
    Report(
        "document parse in pieces", text.size() * sizeof(char16_t), repetitions,
        [&] {
          document = std::make_unique<package::DictionaryDocument>();
          copy = text;
        },
        [&] {
          document->BeginParse(std::move(copy), {.workers = kWorkers});
          std::vector<std::thread> threads;
          for (int worker = 0; worker < kWorkers; ++worker) {
            threads.emplace_back(
                [&document, worker] { document->RunParse(worker); });
          }
          for (std::thread& thread : threads) thread.join();
          document->AwaitWholeDocument();
        });
    if (document->Shape().parsed_again) {
      throw std::runtime_error("the pieces did not start where children may");
    }
    document.reset();

    ReportFirstTouch(repetitions);
  } catch (const std::exception& error) {
    std::cerr << "stages: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
