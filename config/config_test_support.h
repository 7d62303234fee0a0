// Test support for the configuration tests: a temporary system directory, a
// ConfigState whose reports are collected, and numbered stand-in messages.
// Thread rules: one fixture per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/messages.h"
#include "config/configuration.h"
#include "testing/temp_tree.h"

namespace korvex {

// Language message N reads "M<N>" so tests can tell the texts apart.
inline const char* numbered_message(int n) {
  static thread_local std::string text;
  text = "M" + std::to_string(n);
  return text.c_str();
}

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("config");
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
    state_.system_directory = dir_;
    state_.task_number = 1;
    state_.hooks.report = [this](bool, ReportKind kind, const std::string& text) {
      (kind == ReportKind::kError ? errors_ : infos_).push_back(text);
    };
    previous_provider_ = set_message_provider(numbered_message);
  }
  void TearDown() override {
    set_message_provider(previous_provider_);
    testing::remove_tree(dir_);
  }

  ConfigTarget target() { return {settings_, own_, state_}; }

  ConfigResult apply(std::string_view keyword, std::string_view value, bool at_run_time = false) {
    return apply_keyword(target(), keyword, value, true, at_run_time);
  }

  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(make_dirs(path_dir(dir_ + name)).ok());
    ASSERT_TRUE(write_file(dir_ + name, text).ok());
  }

  // Writes KORVEX.CTL and loads it as at start-up.
  ConfigResult load_text(const std::string& text, bool first_call = true) {
    write("KORVEX.CTL", text);
    return load_configuration(target(), first_call);
  }

  bool exists(const std::string& relative) { return std::filesystem::exists(dir_ + relative); }

  std::string dir_;
  Settings settings_;
  OwnAddresses own_;
  ConfigState state_;
  std::vector<std::string> errors_;
  std::vector<std::string> infos_;
  MessageProvider previous_provider_ = nullptr;
};

}  // namespace korvex
