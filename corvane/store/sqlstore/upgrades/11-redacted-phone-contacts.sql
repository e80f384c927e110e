-- v11 (compatible with v8+): Add redacted phone numbers to contacts
ALTER TABLE corvane_contacts ADD COLUMN redacted_phone TEXT;
