-- v10 (compatible with v8+): Add time of the chat database's LID migration
ALTER TABLE corvane_device ADD COLUMN lid_migration_ts BIGINT NOT NULL DEFAULT 0;
