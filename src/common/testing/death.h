// Death-test helper for failed assertions. An assertion writes its condition
// to stdout ("tolm abort `cond' failed at ..."), and the death-test matcher
// reads stderr only: the child moves stdout onto stderr first, so the match
// names the assertion that ended it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

// `condition_regex` is matched against the condition text between the quotes.
#define TOLM_EXPECT_ASSERTION_FAILS(statement, condition_regex) \
  EXPECT_EXIT(                                                  \
      {                                                         \
        ::dup2(2, 1);                                           \
        statement;                                              \
      },                                                        \
      ::testing::KilledBySignal(SIGABRT), "tolm abort `" condition_regex "' failed at")

// The death of `statement`, with `regex` matched against everything the child
// wrote (assertion and check texts included) rather than only stderr.
#define TOLM_EXPECT_DEATH_OUTPUT(statement, regex) \
  EXPECT_DEATH(                                    \
      {                                            \
        ::dup2(2, 1);                              \
        statement;                                 \
      },                                           \
      regex)
