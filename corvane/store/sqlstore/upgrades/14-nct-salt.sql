-- v14 (compatible with v8+): Add table for the NCT salt
CREATE TABLE corvane_nct_salt (
	our_jid TEXT,
	salt    bytea NOT NULL,

	PRIMARY KEY (our_jid),
	FOREIGN KEY (our_jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
