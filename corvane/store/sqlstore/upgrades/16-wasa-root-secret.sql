-- v16 (compatible with v8+): Add WASA root secret id to chat settings
ALTER TABLE corvane_chat_settings ADD COLUMN wasa_root_secret_id TEXT NOT NULL DEFAULT '';
