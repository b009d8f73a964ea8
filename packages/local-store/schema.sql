-- The agent's local store. Runs on every open inside the opening
-- transaction, so every statement must be safe to repeat (IF NOT EXISTS) and
-- the file holds no transaction statements of its own. Columns that later
-- migrations add to older databases (capture_sessions.product_mode,
-- transcript_segments.overlap) are here for fresh databases; nothing in this
-- file may index them, because it also runs on older tables that lack them
-- before the migrations add them.

CREATE TABLE IF NOT EXISTS capture_sessions (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL,
  product_mode TEXT NOT NULL DEFAULT 'talk'
    CHECK (product_mode IN ('talk', 'meet', 'refine', 'notes')),
  title TEXT,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  source_platform TEXT NOT NULL DEFAULT 'mac',
  capture_mode TEXT,
  language_hint TEXT,
  failure_reason TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_capture_sessions_started_at
  ON capture_sessions (started_at DESC, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_capture_sessions_status ON capture_sessions (status);

CREATE TABLE IF NOT EXISTS audio_assets (
  id TEXT PRIMARY KEY NOT NULL,
  session_id TEXT NOT NULL REFERENCES capture_sessions (id),
  local_path TEXT NOT NULL DEFAULT '',
  format TEXT,
  duration_ms INTEGER,
  retained_until TEXT,
  deleted_at TEXT,
  byte_size INTEGER,
  sha256 TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_audio_assets_session ON audio_assets (session_id);

CREATE TABLE IF NOT EXISTS model_inventory (
  id TEXT PRIMARY KEY NOT NULL,
  task TEXT NOT NULL,
  provider TEXT NOT NULL,
  model_name TEXT NOT NULL,
  family TEXT,
  runtime TEXT,
  preset_lane TEXT,
  distribution_mode TEXT,
  redistribution_status TEXT,
  benchmark_status TEXT,
  is_installed INTEGER NOT NULL DEFAULT 0 CHECK (is_installed IN (0, 1)),
  byte_size INTEGER,
  local_path TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE IF NOT EXISTS model_runs (
  id TEXT PRIMARY KEY NOT NULL,
  session_id TEXT NOT NULL REFERENCES capture_sessions (id),
  model_id TEXT REFERENCES model_inventory (id),
  task TEXT NOT NULL,
  started_at TEXT,
  ended_at TEXT,
  input_ref TEXT,
  output_ref TEXT,
  latency_ms INTEGER,
  status TEXT NOT NULL DEFAULT 'completed',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_model_runs_session ON model_runs (session_id, task);

CREATE TABLE IF NOT EXISTS speakers (
  id TEXT PRIMARY KEY NOT NULL,
  session_id TEXT NOT NULL REFERENCES capture_sessions (id),
  display_name TEXT NOT NULL DEFAULT '',
  diarization_label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_speakers_session ON speakers (session_id);

CREATE TABLE IF NOT EXISTS transcript_segments (
  id TEXT PRIMARY KEY NOT NULL,
  session_id TEXT NOT NULL REFERENCES capture_sessions (id),
  speaker_id TEXT REFERENCES speakers (id),
  audio_asset_id TEXT REFERENCES audio_assets (id),
  segment_index INTEGER NOT NULL,
  start_ms INTEGER,
  end_ms INTEGER,
  raw_text TEXT NOT NULL DEFAULT '',
  cleaned_text TEXT,
  confidence REAL,
  overlap INTEGER NOT NULL DEFAULT 0 CHECK (overlap IN (0, 1)),
  model_run_id TEXT REFERENCES model_runs (id),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  UNIQUE (session_id, segment_index)
);

CREATE TABLE IF NOT EXISTS meeting_artifacts (
  id TEXT PRIMARY KEY NOT NULL,
  session_id TEXT NOT NULL REFERENCES capture_sessions (id),
  artifact_type TEXT NOT NULL,
  content_markdown TEXT,
  model_run_id TEXT REFERENCES model_runs (id),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_meeting_artifacts_session ON meeting_artifacts (session_id, artifact_type);

CREATE TABLE IF NOT EXISTS export_records (
  id TEXT PRIMARY KEY NOT NULL,
  session_id TEXT NOT NULL REFERENCES capture_sessions (id),
  target TEXT NOT NULL,
  format TEXT NOT NULL,
  local_path TEXT,
  destination_label TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_export_records_session ON export_records (session_id);

-- An ordinary rowid table: the newest notes of a meeting are found by rowid.
CREATE TABLE IF NOT EXISTS audit_events (
  id TEXT PRIMARY KEY NOT NULL,
  event_type TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  detail_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_audit_events_entity ON audit_events (entity_id, event_type);

CREATE TABLE IF NOT EXISTS vocabulary_entries (
  id TEXT PRIMARY KEY NOT NULL,
  phrase TEXT NOT NULL,
  normalized_phrase TEXT NOT NULL UNIQUE,
  category TEXT NOT NULL DEFAULT 'custom',
  replacement_text TEXT NOT NULL DEFAULT '',
  is_enabled INTEGER NOT NULL DEFAULT 1 CHECK (is_enabled IN (0, 1)),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY NOT NULL,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY NOT NULL,
  applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
