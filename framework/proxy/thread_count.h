// Thread counts of the proxy layer from settings, by one rule for every count: the text is read by
// the settings number reader (platform/agentutil/setting_number.h); no number, 0 or a negative
// number gives the count's default; a number above its most is cut to the most, with the count's
// warning lines when it has them (else an error trace naming the setting).
#pragma once

struct ThreadCountRule {
  const char* setting;  // the setting's name, for the trace
  int fallback;
  int most;
  const char* warning;  // a format with one %d (the count asked for), or null
};

// Request threads of the proxy requests (ZUNNMTHR): 0 means 10, at most 100.
extern const ThreadCountRule kRequestThreadRule;
// Persist-scan threads: 0 means 4, at most 20.
extern const ThreadCountRule kPersistScanThreadRule;
// Listen threads of the standalone proxy (QVAGX_LISTEN_THREADS, else ZUN_LISTEN): 5, at most 256.
extern const ThreadCountRule kListenThreadRule;
// Discovery pool threads (ZUN_DISCOVER_THREADS): 5, at most 64.
extern const ThreadCountRule kDiscoveryThreadRule;

// The count for a number asked for.
int settleThreadCount(int asked, const ThreadCountRule& rule);
// The number a setting's text asks for (0 when it holds none); null reads as none.
int threadCountAsked(const char* text);
// settleThreadCount(threadCountAsked(text), rule).
int readThreadCount(const char* text, const ThreadCountRule& rule);
