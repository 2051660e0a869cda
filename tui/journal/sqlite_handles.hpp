#pragma once

// SQLite's connection and statement as owners that close and finalize themselves.

#include <sqlite3.h>

#include <memory>

namespace ambrel::tui::sqlite {

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

}  // namespace ambrel::tui::sqlite
