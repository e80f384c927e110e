-- v3: Add table for message secrets
CREATE TABLE corvane_message_secrets (
	our_jid    TEXT,
	chat_jid   TEXT,
	sender_jid TEXT,
	message_id TEXT,
	key        bytea NOT NULL,

	PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
