-- v13 (compatible with v8+): Add buffer for outgoing messages that may be retried
CREATE TABLE corvane_retry_buffer (
	our_jid    TEXT   NOT NULL,
	chat_jid   TEXT   NOT NULL,
	message_id TEXT   NOT NULL,
	format     TEXT   NOT NULL,
	plaintext  bytea  NOT NULL,
	timestamp  BIGINT NOT NULL,

	PRIMARY KEY (our_jid, chat_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE INDEX corvane_retry_buffer_timestamp_idx ON corvane_retry_buffer (our_jid, timestamp);
