-- v12 (compatible with v8+): Add sender timestamp and an expiry index to privacy tokens
ALTER TABLE corvane_privacy_tokens ADD COLUMN sender_timestamp BIGINT;
CREATE INDEX idx_corvane_privacy_tokens_our_jid_timestamp ON corvane_privacy_tokens (our_jid, timestamp);
