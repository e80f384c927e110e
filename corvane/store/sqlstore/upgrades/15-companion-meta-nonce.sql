-- v15 (compatible with v8+): Add companion metadata nonce to device table
ALTER TABLE corvane_device ADD COLUMN companion_meta_nonce TEXT NOT NULL DEFAULT '';
