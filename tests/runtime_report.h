// The report that the test runtime libraries write, one "key=value" line per fact, read
// back the same way by the host launch tests and the Wine suite.
#pragma once

#include <map>
#include <sstream>
#include <string>

inline std::map<std::string, std::string> ParseRuntimeReport(const std::string& text) {
    std::map<std::string, std::string> report;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            report[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return report;
}
