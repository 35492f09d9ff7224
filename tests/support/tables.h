// Test support: a fixture that builds the stream, node and host tables with numeric
// host names and catches the report in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "distpeek.h"
#include "support/report.h"

class TablesFixture : public ::testing::Test {
protected:
    config_t saved{};
    std::unique_ptr<caught_report> report;

    void SetUp() override;
    void TearDown() override;
    // The report written so far; clears it.
    std::string take_output();
    // A packet record of one direction.
    static pinfo_t packet(uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport, uint32_t seq);
};
